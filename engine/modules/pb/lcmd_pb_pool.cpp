// The C++ side of the pb module: generations of loaded types and the libprotobuf calls, each caught at
// its boundary (libprotobuf reports broken invariants by throwing, allocation failures throw too).
#include "lcmd_pb_pool.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wire_format_lite.h>

namespace gp = google::protobuf;
using gp::internal::WireFormatLite;

// A generation is the pool of built files, a factory for messages of their types, and a flat list
// of those types. It starts with one reference, owned by the state. Other holders keep it alive
// after pb_load or pb_clear swap in a newer one.
struct pb_gen_t {
    int refs = 1;
    gp::DescriptorPool pool;
    // Destroying the factory before the pool matters because the factory's message types refer to
    // descriptors that the pool owns.
    gp::DynamicMessageFactory factory{&pool};  // after the pool: destroyed before it
    std::vector<pb_type_ref_t> types;
};

// Each load or clear builds a new generation from a copy of files and swaps it in only if the
// build succeeds. So a failure leaves both the generation and files as they were.
struct pb_state_t {
    pb_gen_t *gen = nullptr;
    std::vector<gp::FileDescriptorProto> files;  // load order; one per name
};

namespace {

// libprotobuf writes its complaints to stderr; the module reports failures through its results instead.
const bool g_quiet_log = (gp::SetLogHandler(nullptr), true);

// Errors of a file that does not build are the module's false result, not lines on stderr.
class pb_quiet_errors : public gp::DescriptorPool::ErrorCollector {
public:
    void AddError(const std::string &, const std::string &, const gp::Message *, ErrorLocation,
                  const std::string &) override
    {
    }
};

// Strips at most one leading dot, so ".pkg.Msg" and "pkg.Msg" look up the same type. An empty name
// stays empty.
std::string pb_full_name(const char *name, size_t len)
{
    if (len > 0 && name[0] == '.') {
        name++;
        len--;
    }
    return std::string(name, len);
}

// Preorder over a message: first the message itself, then each nested message with its own
// contents, then the message's enums. For message A holding nested B (with enum E) and enum F, the
// order is A, B, E, F. Each entry has exactly one non-null pointer.
void pb_collect(const gp::Descriptor *d, std::vector<pb_type_ref_t> &out)
{
    out.push_back({d, nullptr});
    for (int i = 0; i < d->nested_type_count(); i++)
        pb_collect(d->nested_type(i), out);
    for (int i = 0; i < d->enum_type_count(); i++)
        out.push_back({nullptr, d->enum_type(i)});
}

// Builds every file, imports first where they are loaded; index of the file that failed in *bad.
pb_gen_t *pb_gen_build(const std::vector<gp::FileDescriptorProto> &files, size_t *bad)
{
    std::unique_ptr<pb_gen_t> g(new pb_gen_t());
    // Imports that are not among the loaded files do not fail the build; the pool stands in
    // placeholders for them.
    g->pool.AllowUnknownDependencies();
    std::unordered_map<std::string, size_t> index;
    // If two entries shared a name the later index would win, but pb_load keeps names unique.
    for (size_t i = 0; i < files.size(); i++)
        index[files[i].name()] = i;
    std::vector<char> seen(files.size(), 0);
    pb_quiet_errors errors;
    // depth-first over imports; an import cycle is cut where it closes
    struct walk_t {
        const std::vector<gp::FileDescriptorProto> &files;
        std::unordered_map<std::string, size_t> &index;
        std::vector<char> &seen;
        gp::DescriptorPool &pool;
        pb_quiet_errors &errors;
        size_t *bad;
        // A file already visited counts as built. Otherwise its loaded imports are built first,
        // then the file itself. On failure *bad is set only by the file whose own build failed,
        // and callers up the chain return false without overwriting it.
        bool build(size_t i)
        {
            if (seen[i])
                return true;
            seen[i] = 1;
            for (const std::string &dep : files[i].dependency()) {
                auto it = index.find(dep);
                if (it != index.end() && !build(it->second))
                    return false;
            }
            if (pool.BuildFileCollectingErrors(files[i], &errors))
                return true;
            *bad = i;
            return false;
        }
    } walk{files, index, seen, g->pool, errors, bad};
    // The outer loop runs in load order so that files nobody imports are built too. An early
    // return lets the unique_ptr free the partial generation.
    for (size_t i = 0; i < files.size(); i++)
        if (!walk.build(i))
            return nullptr;
    // Types are listed file by file in load order, top-level messages (with their contents) before
    // top-level enums. A file the pool cannot find is skipped.
    for (const gp::FileDescriptorProto &f : files) {
        const gp::FileDescriptor *fd = g->pool.FindFileByName(f.name());
        if (!fd)
            continue;
        for (int i = 0; i < fd->message_type_count(); i++)
            pb_collect(fd->message_type(i), g->types);
        for (int i = 0; i < fd->enum_type_count(); i++)
            g->types.push_back({nullptr, fd->enum_type(i)});
    }
    return g.release();
}

// Reads the entries of a FileDescriptorSet (field 1, each a FileDescriptorProto), noting where each
// starts; unknown fields are skipped as the wire format says. Returns false at the first bad entry.
bool pb_read_set(const char *data, size_t len, std::vector<gp::FileDescriptorProto> &out, std::vector<size_t> &starts,
                 size_t *pos)
{
    // CodedInputStream takes an int size, so longer input is refused before any entry is read.
    if (len > INT32_MAX) {
        *pos = 0;
        return false;
    }
    gp::io::CodedInputStream in(reinterpret_cast<const uint8_t *>(data), static_cast<int>(len));
    for (;;) {
        // The offset is taken before the tag so that *pos names the start of the entry that fails,
        // not a point inside it.
        size_t at = static_cast<size_t>(in.CurrentPosition());
        uint32_t tag = in.ReadTag();
        // ReadTag gives 0 both at the end of input and on a tag it cannot read. It counts as
        // success only when every byte was consumed.
        if (tag == 0) {
            *pos = at;
            return at == len;
        }
        // Field 1 with the length-delimited wire type is the tag value (1 << 3) | 2 = 10.
        if (tag == WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
            uint32_t n;
            std::string bytes;
            gp::FileDescriptorProto file;
            // An entry without a name is refused because every later step keys files by name.
            if (!in.ReadVarint32(&n) || !in.ReadString(&bytes, static_cast<int>(n)) || !file.ParseFromString(bytes) ||
                !file.has_name()) {
                *pos = at;
                return false;
            }
            out.push_back(std::move(file));
            starts.push_back(at);
        } else if (!WireFormatLite::SkipField(&in, tag)) {
            *pos = at;
            return false;
        }
    }
}

// Deletes the first enum whose scope plus name equals the full name; scope is "" or "pkg." with
// its dot.
bool pb_remove_enum(gp::RepeatedPtrField<gp::EnumDescriptorProto> *enums, const std::string &scope,
                    const std::string &name)
{
    for (int i = 0; i < enums->size(); i++)
        if (scope + enums->Get(i).name() == name) {
            enums->DeleteSubrange(i, 1);
            return true;
        }
    return false;
}

bool pb_remove_message(gp::RepeatedPtrField<gp::DescriptorProto> *msgs, const std::string &scope,
                       const std::string &name)
{
    for (int i = 0; i < msgs->size(); i++) {
        std::string full = scope + msgs->Get(i).name();
        if (full == name) {
            msgs->DeleteSubrange(i, 1);
            return true;
        }
        // Descends only into the message whose full name plus a dot prefixes the name. For "p.A.B"
        // with scope "p.", message A gives "p.A", so the search continues in A's nested types with
        // scope "p.A." and B is deleted. The search stops at this message whether or not the name
        // is found inside it.
        if (name.compare(0, full.size() + 1, full + ".") == 0) {
            gp::DescriptorProto *m = msgs->Mutable(i);
            return pb_remove_message(m->mutable_nested_type(), full + ".", name) ||
                   pb_remove_enum(m->mutable_enum_type(), full + ".", name);
        }
    }
    return false;
}

// Other holders of the old generation keep it alive until they drop it.
void pb_swap_gen(pb_state_t *S, pb_gen_t *g)
{
    pb_gen_drop(S->gen);
    S->gen = g;
}

}  // namespace

// An empty generation is built at once, so after a successful pb_state_new S->gen is never null.
pb_state_t *pb_state_new(void)
{
    try {
        (void)g_quiet_log;
        std::unique_ptr<pb_state_t> S(new pb_state_t());
        size_t bad;
        S->gen = pb_gen_build(S->files, &bad);
        return S->gen ? S.release() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// A null state is ignored.
void pb_state_free(pb_state_t *S)
{
    if (!S)
        return;
    pb_gen_drop(S->gen);
    delete S;
}

// Each hold must be paired with a pb_gen_drop. Descriptors and messages from this generation stay
// usable until then.
pb_gen_t *pb_gen_hold(pb_state_t *S)
{
    S->gen->refs++;
    return S->gen;
}

// Null is ignored, and the generation is deleted only when its last reference goes.
void pb_gen_drop(pb_gen_t *g)
{
    if (g && --g->refs == 0)
        delete g;
}

// Returns 1 on success with *pos at len. It returns 0 on failure, with *pos at the entry that
// could not be read or built, or at len when the failure cannot be traced to one entry of this
// input.
int pb_load(pb_state_t *S, const char *data, size_t len, size_t *pos)
{
    *pos = 0;
    try {
        std::vector<gp::FileDescriptorProto> incoming;
        std::vector<size_t> starts;
        if (!pb_read_set(data, len, incoming, starts, pos))
            return 0;
        // Incoming files replace same-named files in place and keep their load position, while new
        // names are appended. With files [a, b] and incoming [b', c], the result is [a, b', c] and
        // slot_of is [1, 2].
        std::vector<gp::FileDescriptorProto> files = S->files;
        std::vector<size_t> slot_of(incoming.size());  // where each incoming file went
        for (size_t i = 0; i < incoming.size(); i++) {
            size_t j = 0;
            while (j < files.size() && files[j].name() != incoming[i].name())
                j++;
            if (j == files.size())
                files.push_back(std::move(incoming[i]));
            else
                files[j] = std::move(incoming[i]);
            slot_of[i] = j;
        }
        size_t bad = 0;
        pb_gen_t *g = pb_gen_build(files, &bad);
        if (!g) {
            // the last incoming entry that went to the failed slot, else the end of the input
            *pos = len;
            // When several incoming entries share a name, the later one wins the slot, so the
            // later start is reported. A slot no entry went to leaves *pos at len.
            for (size_t i = 0; i < slot_of.size(); i++)
                if (slot_of[i] == bad)
                    *pos = starts[i];
            return 0;
        }
        // State changes only after the new generation is built.
        S->files.swap(files);
        pb_swap_gen(S, g);
        *pos = len;
        return 1;
    } catch (...) {
        return 0;
    }
}

// With a null name, files stays empty and everything loaded is cleared. Otherwise the first
// declaration matching the name is removed. Returns 0 both when it is removed and when no type has
// that name. Returns -1 when the rebuild fails, for example when another type still refers to the
// removed one; the state is then unchanged.
int pb_clear(pb_state_t *S, const char *name, size_t len)
{
    try {
        std::vector<gp::FileDescriptorProto> files;
        if (name) {
            std::string full = pb_full_name(name, len);
            files = S->files;
            bool found = false;
            for (gp::FileDescriptorProto &f : files) {
                std::string scope = f.package().empty() ? "" : f.package() + ".";
                if (pb_remove_message(f.mutable_message_type(), scope, full) ||
                    pb_remove_enum(f.mutable_enum_type(), scope, full)) {
                    found = true;
                    break;
                }
            }
            if (!found)
                return 0;
        }
        size_t bad;
        pb_gen_t *g = pb_gen_build(files, &bad);
        if (!g)
            return -1;
        S->files.swap(files);
        pb_swap_gen(S, g);
        return 0;
    } catch (...) {
        return -1;
    }
}

// The returned descriptor belongs to g's pool and stays valid only while g is held.
const gp::Descriptor *pb_find_message(const pb_gen_t *g, const char *name, size_t len)
{
    try {
        return g->pool.FindMessageTypeByName(pb_full_name(name, len));
    } catch (...) {
        return nullptr;
    }
}

const gp::EnumDescriptor *pb_find_enum(const pb_gen_t *g, const char *name, size_t len)
{
    try {
        return g->pool.FindEnumTypeByName(pb_full_name(name, len));
    } catch (...) {
        return nullptr;
    }
}

// Indexes the flat type list. Asking for 0, 1, 2, ... until this returns 0 visits every loaded
// type once.
int pb_type_at(const pb_gen_t *g, size_t i, pb_type_ref_t *out)
{
    if (i >= g->types.size())
        return 0;
    *out = g->types[i];
    return 1;
}

// Null with *nomem 0 means the field does not exist. Null with *nomem 1 means the lookup threw.
const gp::FieldDescriptor *pb_field_named(const gp::Descriptor *d, const char *name, size_t len, int *nomem)
{
    *nomem = 0;
    try {
        return d->FindFieldByName(std::string(name, len));
    } catch (...) {
        *nomem = 1;
        return nullptr;
    }
}

const gp::EnumValueDescriptor *pb_enum_named(const gp::EnumDescriptor *e, const char *name, size_t len, int *nomem)
{
    *nomem = 0;
    try {
        return e->FindValueByName(std::string(name, len));
    } catch (...) {
        *nomem = 1;
        return nullptr;
    }
}

// The default is read in its text form from the copied descriptor proto. The result is a malloc'd,
// NUL-terminated copy for the caller to free. With no explicit default it returns null with *nomem
// 0 and leaves *len unset.
char *pb_field_default(const gp::FieldDescriptor *fd, size_t *len, int *nomem)
{
    *nomem = 0;
    if (!fd->has_default_value())
        return nullptr;
    try {
        gp::FieldDescriptorProto proto;
        fd->CopyTo(&proto);
        const std::string &text = proto.default_value();
        char *out = static_cast<char *>(malloc(text.size() + 1));
        if (!out) {
            *nomem = 1;
            return nullptr;
        }
        memcpy(out, text.data(), text.size() + 1);
        *len = text.size();
        return out;
    } catch (...) {
        *nomem = 1;
        return nullptr;
    }
}

// The message is built by this generation's factory, so the generation must be held while the
// message lives.
gp::Message *pb_message_new(pb_gen_t *g, const gp::Descriptor *d)
{
    try {
        const gp::Message *proto = g->factory.GetPrototype(d);
        return proto ? proto->New() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

void pb_message_free(gp::Message *m) { delete m; }

int pb_message_parse(gp::Message *m, const char *data, size_t len)
{
    try {
        // The partial parse does not check required fields. Input longer than INT32_MAX is
        // refused.
        return len <= INT32_MAX && m->ParsePartialFromArray(data, static_cast<int>(len)) ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

char *pb_message_serialize(const gp::Message *m, size_t *len)
{
    try {
        size_t n = m->ByteSizeLong();
        if (n > INT32_MAX)
            return nullptr;
        // At least one byte is allocated, so an empty message still yields a non-null buffer with
        // *len 0 for the caller to free.
        char *out = static_cast<char *>(malloc(n ? n : 1));
        if (!out)
            return nullptr;
        if (!m->SerializePartialToArray(out, static_cast<int>(n))) {
            free(out);
            return nullptr;
        }
        *len = n;
        return out;
    } catch (...) {
        return nullptr;
    }
}

// Repeated fields get a new element appended; singular fields are set. Values are narrowed to the
// field's type, so 4294967301 (2^32 + 5) goes into a uint32 field as 5. Fields of non-integer,
// non-enum types return -1.
int pb_set_integer(gp::Message *m, const gp::FieldDescriptor *fd, int64_t v)
{
    try {
        const gp::Reflection *r = m->GetReflection();
        bool add = fd->is_repeated();
        switch (fd->cpp_type()) {
        case gp::FieldDescriptor::CPPTYPE_INT32:
            add ? r->AddInt32(m, fd, static_cast<int32_t>(v)) : r->SetInt32(m, fd, static_cast<int32_t>(v));
            break;
        case gp::FieldDescriptor::CPPTYPE_UINT32:
            add ? r->AddUInt32(m, fd, static_cast<uint32_t>(v)) : r->SetUInt32(m, fd, static_cast<uint32_t>(v));
            break;
        case gp::FieldDescriptor::CPPTYPE_INT64: add ? r->AddInt64(m, fd, v) : r->SetInt64(m, fd, v); break;
        case gp::FieldDescriptor::CPPTYPE_UINT64:
            add ? r->AddUInt64(m, fd, static_cast<uint64_t>(v)) : r->SetUInt64(m, fd, static_cast<uint64_t>(v));
            break;
        case gp::FieldDescriptor::CPPTYPE_ENUM:
            add ? r->AddEnumValue(m, fd, static_cast<int>(v)) : r->SetEnumValue(m, fd, static_cast<int>(v));
            break;
        default: return -1;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

int pb_set_double(gp::Message *m, const gp::FieldDescriptor *fd, double v)
{
    try {
        const gp::Reflection *r = m->GetReflection();
        bool add = fd->is_repeated();
        // A float field receives the value rounded to float. Repeated fields append, as in
        // pb_set_integer.
        if (fd->cpp_type() == gp::FieldDescriptor::CPPTYPE_FLOAT)
            add ? r->AddFloat(m, fd, static_cast<float>(v)) : r->SetFloat(m, fd, static_cast<float>(v));
        else
            add ? r->AddDouble(m, fd, v) : r->SetDouble(m, fd, v);
        return 0;
    } catch (...) {
        return -1;
    }
}

int pb_set_bool(gp::Message *m, const gp::FieldDescriptor *fd, int v)
{
    try {
        const gp::Reflection *r = m->GetReflection();
        // Any nonzero v stores true.
        fd->is_repeated() ? r->AddBool(m, fd, v != 0) : r->SetBool(m, fd, v != 0);
        return 0;
    } catch (...) {
        return -1;
    }
}

int pb_set_bytes(gp::Message *m, const gp::FieldDescriptor *fd, const char *s, size_t len)
{
    try {
        const gp::Reflection *r = m->GetReflection();
        // The explicit length keeps embedded NUL bytes. The same call serves string and bytes
        // fields.
        fd->is_repeated() ? r->AddString(m, fd, std::string(s, len)) : r->SetString(m, fd, std::string(s, len));
        return 0;
    } catch (...) {
        return -1;
    }
}

// Returns a submessage owned by m: a newly appended element for a repeated field, or the existing
// or created one for a singular field. The caller fills it in through the setters above and must
// not free it separately.
gp::Message *pb_set_message(pb_gen_t *g, gp::Message *m, const gp::FieldDescriptor *fd)
{
    try {
        const gp::Reflection *r = m->GetReflection();
        return fd->is_repeated() ? r->AddMessage(m, fd, &g->factory) : r->MutableMessage(m, fd, &g->factory);
    } catch (...) {
        return nullptr;
    }
}
