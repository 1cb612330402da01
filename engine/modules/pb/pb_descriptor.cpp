/* The descriptor reader: FileDescriptorSet bytes into pb_build's records (pb_descriptor.h). A wire-level
 * fault (a truncated value, a known field with the wrong wire type, nesting past k_max_nesting) fails the
 * read at its position; what the bytes mean is the model's business (pb_model.cpp). */
#include "pb_descriptor.h"

#include "pb_wire.h"

namespace pb_build {

namespace {

/* Messages nested deeper than this in a descriptor are refused. */
const int k_max_nesting = 64;

/* descriptor.proto's field numbers, of the messages and fields the reader reads. */
struct FileDescriptorSet {
    enum : uint32_t { file = 1 };
};
struct FileDescriptorProto {
    // Only these six of FileDescriptorProto's numbers are looked at; read_file's two passes return
    // true for any other field, so it is stepped over without being checked.
    enum : uint32_t { name = 1, package = 2, message_type = 4, enum_type = 5, extension = 7, syntax = 12 };
};
struct DescriptorProto {
    enum : uint32_t { name = 1, field = 2, nested_type = 3, enum_type = 4, extension = 6, options = 7, oneof_decl = 8 };
};
struct FieldDescriptorProto {
    enum : uint32_t {
        name = 1,
        extendee = 2,
        number = 3,
        label = 4,
        type = 5,
        type_name = 6,
        default_value = 7,
        options = 8,
        oneof_index = 9,
        // At 17 this is the one number here whose tag needs two bytes: (17 << 3) | 0 is 136,
        // written as the varint bytes 0x88 0x01.
        proto3_optional = 17,
    };
};
struct OneofDescriptorProto {
    enum : uint32_t { name = 1 };
};
struct EnumDescriptorProto {
    enum : uint32_t { name = 1, value = 2 };
};
struct EnumValueDescriptorProto {
    enum : uint32_t { name = 1, number = 2 };
};
struct MessageOptions {
    enum : uint32_t { map_entry = 7 };
};
struct FieldOptions {
    enum : uint32_t { packed = 2 };
};

/* One field of a serialized message: a varint value or a stretch of bytes. */
struct WireField {
    uint32_t number;
    uint32_t wiretype;
    // Set only for a varint field; data and len are set only for a length-delimited one, and
    // next_field leaves the other members as the previous field left them.
    uint64_t value;
    const uint8_t *data;
    size_t len;
};

struct Reader {
    const uint8_t *base; /* start of the whole input, for the failure position */
    // An offset from base counting from 0, taken at the first failure only.
    size_t bad = 0;
    bool failed = false;

    bool fail(const uint8_t *at)
    {
        // The first failure sticks: when a nested read fails, each enclosing read_message calls
        // fail again at its own tag, and those calls change nothing, so bad names the innermost
        // damage.
        if (!failed) {
            failed = true;
            bad = (size_t)(at - base);
        }
        // Always false, so a caller can write "return r.fail(at)" or "ok || r.fail(at)".
        return false;
    }
};

/* The next field of [*p, end): true with f filled (the value of a varint, the stretch of a length-delimited
 * field; other values are stepped over), false at the end or on damage (r.failed set, at the tag that cannot
 * be one or at the value that cannot be read: a length running past the end fails where the length is). */
bool next_field(Reader &r, const uint8_t **p, const uint8_t *end, WireField &f)
{
    // At a clean end failed is left unset; read_message tells the end of the bytes from damage by
    // r.failed alone.
    if (*p >= end)
        return false;
    const uint8_t *at = *p;
    uint64_t tag;
    // The whole tag is read as 64 bits before the check, so field number 0, a number past
    // PB_MAX_NUMBER and an over-long varint all fail at the tag's first byte.
    if (!pb_read_varint(p, end, &tag) || (tag >> 3) == 0 || (tag >> 3) > PB_MAX_NUMBER)
        return r.fail(at);
    f.number = (uint32_t)(tag >> 3);
    f.wiretype = (uint32_t)(tag & 7);
    const uint8_t *value = *p;
    bool ok;
    if (f.wiretype == PB_WT_VARINT)
        ok = pb_read_varint(p, end, &f.value);
    else if (f.wiretype == PB_WT_BYTES)
        ok = pb_read_bytes(p, end, &f.data, &f.len);
    else
        ok = pb_skip_value(p, end, f.wiretype, f.number);
    // A group start, a group end or a wire type above 5 fails at the tag even when pb_skip_value
    // gave up further in; a varint, bytes or fixed value that cannot be read fails where the value
    // begins.
    bool group_or_bad = f.wiretype == PB_WT_GSTART || f.wiretype == PB_WT_GEND || f.wiretype > PB_WT_32BIT;
    return ok || r.fail(group_or_bad ? at : value);
}

/* A known field with the wire type it must have; a wrong one damages the descriptor. */
bool want(Reader &r, const WireField &f, uint32_t wiretype, const uint8_t *at)
{
    // at is the field's tag, so a wrong wire type is reported where the field starts, not at its
    // value.
    return f.wiretype == wiretype || r.fail(at);
}

std::string text(const WireField &f) { return std::string((const char *)f.data, f.len); }

/* A message's bytes read field by field: for each known field, body(f) says whether it was fine. */
template <class Body>
bool read_message(Reader &r, const uint8_t *p, const uint8_t *end, Body body)
{
    WireField f;
    // at trails p by one field, so a body that fails is reported at the tag of the field it was
    // handed.
    const uint8_t *at = p;
    while (next_field(r, &p, end, f)) {
        if (!body(f, at))
            return r.fail(at);
        at = p;
    }
    // next_field returns false both at the end and on damage; failed tells the two apart.
    return !r.failed;
}

bool read_bool_option(Reader &r, const WireField &opts, uint32_t number, int8_t *out)
{
    // Options other than number are stepped over; if number comes more than once the last one
    // wins, and out is left as it was when it is absent.
    return read_message(r, opts.data, opts.data + opts.len, [&](const WireField &f, const uint8_t *at) {
        if (f.number == number) {
            if (!want(r, f, PB_WT_VARINT, at))
                return false;
            *out = f.value != 0;
        }
        return true;
    });
}

bool read_field(Reader &r, const WireField &in, BField &bf, std::string *extendee)
{
    return read_message(r, in.data, in.data + in.len, [&](const WireField &f, const uint8_t *at) {
        using F = FieldDescriptorProto;
        // The first switch checks the wire type of each known number and lets unknown numbers
        // through; the second only stores, so it never sees a wrong wire type.
        switch (f.number) {
        case F::name:
        case F::extendee:
        case F::type_name:
        case F::default_value:
        case F::options:
            if (!want(r, f, PB_WT_BYTES, at))
                return false;
            break;
        case F::number:
        case F::label:
        case F::type:
        case F::oneof_index:
        case F::proto3_optional:
            if (!want(r, f, PB_WT_VARINT, at))
                return false;
            break;
        default: return true;
        }
        switch (f.number) {
        case F::name: bf.name = text(f); break;
        case F::extendee:
            if (extendee)
                *extendee = text(f);
            break;
        case F::number: bf.number = (int32_t)f.value; break;
        case F::label:
            // A label outside LABEL_OPTIONAL to LABEL_REPEATED is stored as LABEL_OPTIONAL.
            bf.label =
                f.value >= LABEL_OPTIONAL && f.value <= LABEL_REPEATED ? (uint8_t)f.value : (uint8_t)LABEL_OPTIONAL;
            break;
        // Any type number past PB_TSINT64 becomes 0xff rather than its low byte, so 300 is not
        // stored as 44.
        case F::type: bf.ftype = (uint8_t)(f.value <= PB_TSINT64 ? f.value : 0xff); break;
        case F::type_name: bf.type_name = text(f); break;
        case F::default_value:
            // has_default is kept apart from deflt because an empty default string is still a
            // default.
            bf.has_default = true;
            bf.deflt = text(f);
            break;
        // The options' own bytes are read as a message here; packed is the only option kept.
        case F::options: return read_bool_option(r, f, FieldOptions::packed, &bf.packed);
        case F::oneof_index: bf.oneof = (int32_t)f.value; break;
        case F::proto3_optional: bf.presence = f.value != 0; break;
        }
        return true;
    });
}

bool read_enum(Reader &r, const WireField &in, const std::string &scope, bool proto3, std::vector<BType> &out)
{
    BType t;
    t.kind = PB_KIND_ENUM;
    t.defined = true;
    t.proto3 = proto3;
    std::string name;
    bool ok = read_message(r, in.data, in.data + in.len, [&](const WireField &f, const uint8_t *at) {
        if (f.number == EnumDescriptorProto::name) {
            if (!want(r, f, PB_WT_BYTES, at))
                return false;
            name = text(f);
        } else if (f.number == EnumDescriptorProto::value) {
            if (!want(r, f, PB_WT_BYTES, at))
                return false;
            BField v;
            bool fine = read_message(r, f.data, f.data + f.len, [&](const WireField &g, const uint8_t *at2) {
                if (g.number == EnumValueDescriptorProto::name) {
                    if (!want(r, g, PB_WT_BYTES, at2))
                        return false;
                    v.name = text(g);
                } else if (g.number == EnumValueDescriptorProto::number) {
                    if (!want(r, g, PB_WT_VARINT, at2))
                        return false;
                    v.number = (int32_t)g.value;
                }
                return true;
            });
            if (!fine)
                return false;
            t.fields.push_back(std::move(v));
        }
        return true;
    });
    // An enum without a name is dropped with its values, but damage inside it still fails the
    // read.
    if (ok && !name.empty()) {
        t.name = join_name(scope, name);
        out.push_back(std::move(t));
    }
    return ok;
}

bool read_ext(Reader &r, const WireField &f, const std::string &scope, FileDefs &defs)
{
    BExt e;
    e.scope = scope;
    // Only extensions pass a place for the extendee; read_message_type passes nullptr for ordinary
    // fields, so an extendee there is read and thrown away.
    if (!read_field(r, f, e.field, &e.extendee))
        return false;
    /* A field of its message like any other, as in lua-protobuf (in proto3, one with a zero value). */
    e.field.ext = true;
    defs.exts.push_back(std::move(e));
    return true;
}

bool read_message_type(Reader &r, const WireField &in, const std::string &scope, bool proto3, int depth, FileDefs &defs)
{
    // Top-level messages come in at depth 1, so the 65th level of nesting fails, at the start of
    // that message's bytes rather than at its tag.
    if (depth > k_max_nesting)
        return r.fail(in.data);
    const uint8_t *end = in.data + in.len;
    BType t;
    t.defined = true;
    t.proto3 = proto3;
    /* The name and the options first: nested types and extensions are named after it. */
    std::string name;
    // First pass: the name and map_entry, wherever they sit on the wire, before any nested type is
    // named after t.name.
    bool ok = read_message(r, in.data, end, [&](const WireField &f, const uint8_t *at) {
        if (f.number == DescriptorProto::name) {
            if (!want(r, f, PB_WT_BYTES, at))
                return false;
            name = text(f);
        } else if (f.number == DescriptorProto::options) {
            if (!want(r, f, PB_WT_BYTES, at))
                return false;
            int8_t entry = 0;
            if (!read_bool_option(r, f, MessageOptions::map_entry, &entry))
                return false;
            // read_bool_option stores only 0 or 1, so this is true only when the last map_entry
            // option seen was nonzero.
            t.map_entry = entry == 1;
        }
        return true;
    });
    if (!ok)
        return false;
    t.name = join_name(scope, name);
    // A slot index and not a reference: nested reads in the second pass push onto defs.types and
    // may move its storage. Reserving the slot first puts a message before the types nested in it.
    size_t slot = defs.types.size();
    defs.types.emplace_back();
    ok = read_message(r, in.data, end, [&](const WireField &f, const uint8_t *at) {
        using D = DescriptorProto;
        if (f.number != D::field && f.number != D::nested_type && f.number != D::enum_type &&
            f.number != D::extension && f.number != D::oneof_decl)
            return true;
        if (!want(r, f, PB_WT_BYTES, at))
            return false;
        switch (f.number) {
        case D::field: {
            BField bf;
            if (!read_field(r, f, bf, nullptr))
                return false;
            t.fields.push_back(std::move(bf));
            return true;
        }
        case D::nested_type: return read_message_type(r, f, t.name, proto3, depth + 1, defs);
        case D::enum_type: return read_enum(r, f, t.name, proto3, defs.types);
        case D::extension: return read_ext(r, f, t.name, defs);
        case D::oneof_decl: {
            std::string oneof;
            bool fine = read_message(r, f.data, f.data + f.len, [&](const WireField &g, const uint8_t *at2) {
                if (g.number == OneofDescriptorProto::name) {
                    if (!want(r, g, PB_WT_BYTES, at2))
                        return false;
                    oneof = text(g);
                }
                return true;
            });
            // The name is pushed even when it is empty or its read failed, so positions in
            // t.oneofs stay in line with oneof_index, which counts declarations in wire order.
            t.oneofs.push_back(std::move(oneof));
            return fine;
        }
        }
        return true;
    });
    if (!ok)
        return false;
    // Erasing an unnamed message's slot moves the types its nested reads added down by one; they
    // are kept.
    if (name.empty())
        defs.types.erase(defs.types.begin() + (long)slot);
    else
        defs.types[slot] = std::move(t);
    return true;
}

bool read_file(Reader &r, const WireField &in, FileDefs &defs)
{
    const uint8_t *end = in.data + in.len;
    std::string package;
    bool proto3 = false;
    // First pass, for package and syntax only, so that scope and proto3 are known before any type
    // is read, even when syntax comes after the messages on the wire.
    bool ok = read_message(r, in.data, end, [&](const WireField &f, const uint8_t *at) {
        if (f.number == FileDescriptorProto::package || f.number == FileDescriptorProto::syntax) {
            if (!want(r, f, PB_WT_BYTES, at))
                return false;
            if (f.number == FileDescriptorProto::package)
                package = text(f);
            else
                proto3 = text(f) == "proto3";
        }
        return true;
    });
    if (!ok)
        return false;
    // Package "a.b" gives the scope ".a.b"; no package gives an empty scope.
    std::string scope = package.empty() ? std::string() : "." + package;
    return read_message(r, in.data, end, [&](const WireField &f, const uint8_t *at) {
        using P = FileDescriptorProto;
        if (f.number != P::message_type && f.number != P::enum_type && f.number != P::extension)
            return true;
        if (!want(r, f, PB_WT_BYTES, at))
            return false;
        if (f.number == P::message_type)
            return read_message_type(r, f, scope, proto3, 1, defs);
        if (f.number == P::enum_type)
            return read_enum(r, f, scope, proto3, defs.types);
        return read_ext(r, f, scope, defs);
    });
}

}  // namespace

bool split_descriptor_set(const uint8_t *data, size_t len, std::vector<FileBytes> &files, size_t *bad_pos)
{
    Reader r{data};
    bool ok = read_message(r, data, data + len, [&](const WireField &f, const uint8_t *at) {
        if (f.number != FileDescriptorSet::file)
            return true;
        if (!want(r, f, PB_WT_BYTES, at))
            return false;
        // data points into the caller's bytes, which have to outlive files; only the name is
        // copied.
        FileBytes file{f.data, f.len, std::string()};
        /* Only the name: the rest is read if the file is read. */
        bool fine = read_message(r, f.data, f.data + f.len, [&](const WireField &g, const uint8_t *at2) {
            if (g.number == FileDescriptorProto::name) {
                if (!want(r, g, PB_WT_BYTES, at2))
                    return false;
                file.name = text(g);
            }
            return true;
        });
        // The file is kept even when reading its name failed, so on failure files may hold a
        // partial list.
        files.push_back(std::move(file));
        return fine;
    });
    // bad_pos is written only on failure.
    if (!ok)
        *bad_pos = r.bad;
    return ok;
}

bool read_file_defs(const uint8_t *base, const FileBytes &file, FileDefs &defs, size_t *bad_pos)
{
    // base is the start of the whole set, so bad_pos is an offset into it, the same as the one
    // split_descriptor_set reports.
    Reader r{base};
    WireField in{FileDescriptorSet::file, PB_WT_BYTES, 0, file.data, file.len};
    // Every type this file adds, nested ones and enums included, gets the file's name; extensions
    // do not.
    size_t first = defs.types.size();
    if (!read_file(r, in, defs)) {
        *bad_pos = r.bad;
        return false;
    }
    for (size_t i = first; i < defs.types.size(); i++)
        defs.types[i].file = file.name;
    return true;
}

}  // namespace pb_build
