/* The descriptor reader of pb's type database: the messages, enums and extensions of a serialized
 * FileDescriptorSet as plain C++ records, only the parts of descriptor.proto that pb needs. Internal to the
 * builder (pb_schema.cpp) and its model (pb_model.h): every function here may throw std::bad_alloc and
 * calls no Lua. */
#ifndef PB_DESCRIPTOR_H
#define PB_DESCRIPTOR_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "pb_kinds.h"

namespace pb_build {

/* FieldDescriptorProto.Label. */
enum : uint8_t { LABEL_OPTIONAL = 1, LABEL_REQUIRED = 2, LABEL_REPEATED = 3 };
/* The packed option of a field: not given (then proto3 packs a repeated scalar, proto2 does not), false,
 * true. */
enum : int8_t { PACKED_UNSET = -1, PACKED_FALSE = 0, PACKED_TRUE = 1 };

struct BField {
    std::string name;
    int32_t number = 0;
    uint8_t ftype = 0;
    uint8_t label = LABEL_OPTIONAL;
    int8_t packed = PACKED_UNSET;
    bool presence = false; /* proto3 `optional` */
    int32_t oneof = -1;
    std::string type_name; /* as written; a full name once resolved */
    bool has_default = false;
    std::string deflt;
    bool ext = false; /* added to its message by an `extend` */
};

struct BType {
    std::string name; /* full name with the leading dot */
    uint8_t kind = PB_KIND_MESSAGE;
    bool defined = false;
    bool cleared = false; /* undefined by a clear, not yet loaded again */
    bool proto3 = false;
    bool map_entry = false;
    std::vector<BField> fields;
    std::vector<std::string> oneofs;
    std::string file; /* the name of the file that defined it, when it has one */
};

struct BExt {
    std::string scope;
    std::string extendee;
    BField field;
};

/* What a descriptor set defines, in its order: types (nested ones after their parent) and extensions. */
struct FileDefs {
    std::vector<BType> types;
    std::vector<BExt> exts;
};

inline std::string join_name(const std::string &scope, const std::string &name) { return scope + "." + name; }

/* One FileDescriptorProto of a set: its bytes and its name (empty when it has none). */
struct FileBytes {
    const uint8_t *data;
    size_t len;
    std::string name;
};

/* The files of a serialized FileDescriptorSet, in its order: false with *bad_pos (0-based) where the set's
 * own bytes are damaged. */
bool split_descriptor_set(const uint8_t *data, size_t len, std::vector<FileBytes> &files, size_t *bad_pos);
/* Reads one file of the set that starts at base into defs: false with *bad_pos (0-based, from base) where
 * the bytes are damaged. Types get their full names and the file's name; the type names their fields refer
 * to are left as written. */
bool read_file_defs(const uint8_t *base, const FileBytes &file, FileDefs &defs, size_t *bad_pos);

}  // namespace pb_build

#endif
