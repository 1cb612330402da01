/* The C++ side of the pb module: the types a Lua state has loaded, and the libprotobuf calls the module
 * makes. Nothing here calls Lua, and nothing throws: every function catches at its boundary and reports
 * failure by its result, so the Lua side can call them from frames that a Lua error may cross.
 *
 * A state's types live in a generation: one descriptor pool built from every file loaded so far, with
 * its message factory. Loading or clearing builds a new generation and swaps it in; the old one is freed
 * once the last call that holds it (an encode, a decode, a query) lets it go, so a Lua finalizer that
 * reloads types in the middle of a decode frees nothing that the decode still reads. */
#ifndef LCMD_PB_POOL_H
#define LCMD_PB_POOL_H

#include <stddef.h>
#include <stdint.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

typedef struct pb_gen_t pb_gen_t;
typedef struct pb_state_t pb_state_t;

/* One loaded type: a message (map entries included) or an enum. */
typedef struct {
    const google::protobuf::Descriptor *msg;
    const google::protobuf::EnumDescriptor *en;
} pb_type_ref_t;

/* A state with no types, or NULL when there is no memory. */
pb_state_t *pb_state_new(void);
void pb_state_free(pb_state_t *S);

/* The current generation with one more holder; pb_gen_drop lets it go (and frees it after the last). */
pb_gen_t *pb_gen_hold(pb_state_t *S);
void pb_gen_drop(pb_gen_t *g);

/* Loads a serialized FileDescriptorSet. A file of a name already loaded replaces it; imports that were
 * never loaded are allowed (their types stay unknown). Returns 1, or 0 with the state unchanged; *pos is
 * the offset where the input was refused (the start of the file entry that could not be read or built),
 * len on success. */
int pb_load(pb_state_t *S, const char *data, size_t len, size_t *pos);
/* Drops every type (name NULL) or the message or enum of that full name (leading dot optional; nested
 * types too). Returns 0, or -1 when there is no memory (state unchanged). */
int pb_clear(pb_state_t *S, const char *name, size_t len);

/* Lookups by full name, a leading dot optional; NULL when there is no such type. */
const google::protobuf::Descriptor *pb_find_message(const pb_gen_t *g, const char *name, size_t len);
const google::protobuf::EnumDescriptor *pb_find_enum(const pb_gen_t *g, const char *name, size_t len);
/* The i-th type in load order (files in load order, then declaration order), or 0 past the end. */
int pb_type_at(const pb_gen_t *g, size_t i, pb_type_ref_t *out);
/* A field by name, NULL when there is none; *nomem is set when the lookup itself failed. */
const google::protobuf::FieldDescriptor *pb_field_named(const google::protobuf::Descriptor *d, const char *name,
                                                        size_t len, int *nomem);
const google::protobuf::EnumValueDescriptor *pb_enum_named(const google::protobuf::EnumDescriptor *e, const char *name,
                                                           size_t len, int *nomem);
/* The field's declared default as protoc writes it (malloc'd, caller frees), NULL when it has none or on
 * no memory (*nomem set then). */
char *pb_field_default(const google::protobuf::FieldDescriptor *fd, size_t *len, int *nomem);

/* ---- messages ---- */

/* A new empty message of type d (owned by the caller: pb_message_free), NULL on failure. */
google::protobuf::Message *pb_message_new(pb_gen_t *g, const google::protobuf::Descriptor *d);
void pb_message_free(google::protobuf::Message *m);
/* Parses bytes into m (required fields may be missing). 0, or -1 when they are no such message. */
int pb_message_parse(google::protobuf::Message *m, const char *data, size_t len);
/* Serializes m into a malloc'd buffer (caller frees), NULL on failure. */
char *pb_message_serialize(const google::protobuf::Message *m, size_t *len);

/* Setters of one field of m: the value replaces a singular field, or is appended to a repeated one.
 * Each returns 0, or -1 when there is no memory. The caller has checked the field's type. */
int pb_set_integer(google::protobuf::Message *m, const google::protobuf::FieldDescriptor *fd, int64_t v);
int pb_set_double(google::protobuf::Message *m, const google::protobuf::FieldDescriptor *fd, double v);
int pb_set_bool(google::protobuf::Message *m, const google::protobuf::FieldDescriptor *fd, int v);
int pb_set_bytes(google::protobuf::Message *m, const google::protobuf::FieldDescriptor *fd, const char *s, size_t len);
/* The message of a singular field (made when unset) or a new element of a repeated one; NULL on failure. */
google::protobuf::Message *pb_set_message(pb_gen_t *g, google::protobuf::Message *m,
                                          const google::protobuf::FieldDescriptor *fd);

#endif
