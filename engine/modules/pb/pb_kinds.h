/* The numbers pb's descriptor reader, type database and codec share: field types, kinds of type and field
 * flags. A header of their own, so that the reader and the database need not include each other. */
#ifndef PB_KINDS_H
#define PB_KINDS_H

/* Field types, numbered as descriptor.proto's FieldDescriptorProto.Type. Enum values are fields of
 * their enum with type 0. */
enum pb_ftype {
    PB_TDOUBLE = 1,
    PB_TFLOAT = 2,
    PB_TINT64 = 3,
    PB_TUINT64 = 4,
    PB_TINT32 = 5,
    PB_TFIXED64 = 6,
    PB_TFIXED32 = 7,
    PB_TBOOL = 8,
    PB_TSTRING = 9,
    PB_TGROUP = 10,
    PB_TMESSAGE = 11,
    PB_TBYTES = 12,
    PB_TUINT32 = 13,
    PB_TENUM = 14,
    PB_TSFIXED32 = 15,
    PB_TSFIXED64 = 16,
    PB_TSINT32 = 17,
    PB_TSINT64 = 18,
};

/* A map entry type (PB_KIND_MAP) has exactly two fields, neither repeated: the key (PB_MAP_KEY), of a
 * type a key may have, and the value (PB_MAP_VALUE). The builder gives the kind only to such a type;
 * decode and encode take both fields without a look. */
enum pb_kind { PB_KIND_MESSAGE = 0, PB_KIND_ENUM = 1, PB_KIND_MAP = 2 };
/* The numbers of a map entry's two fields. */
enum { PB_MAP_KEY = 1, PB_MAP_VALUE = 2 };

/* Field flags. */
enum {
    PB_F_REPEATED = 1,
    PB_F_PACKED = 2,     /* repeated scalar written packed */
    PB_F_MAP = 4,        /* repeated field of a map entry type (PB_KIND_MAP) */
    PB_F_IMPLICIT = 8,   /* proto3 scalar without presence: its zero value is not written */
    PB_F_PRESENCE3 = 16, /* proto3 `optional`: never defaulted */
    PB_F_EXTENSION = 32, /* added by an `extend`: kept when its message is loaded again */
};

#define PB_NONE 0xffffffffu

#endif
