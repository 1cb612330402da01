/* pb: protocol buffers for the scripts, the calls of lua-protobuf that they use, over libprotobuf.
 *
 *   pb.load(bytes)            a serialized FileDescriptorSet; true, position after it, or false, the
 *                             position where it was refused (1-based), and the loaded types unchanged
 *   pb.loadfile(path)         the same from a file; nil, message, errno when it cannot be read
 *   pb.encode(type, table)    the message as bytes
 *   pb.decode(type, bytes)    the message as a table: enums by name (unknown numbers as integers), 64-bit
 *                             integers as Lua integers, proto3 scalars with their defaults when absent
 *   pb.clear([type])          drops every type, or one
 *   pb.type(name)             full name, base name, "message" | "map" | "enum"; nothing when unknown
 *   pb.types()                iterator over the same three values of every type
 *   pb.field(type, field)     name, number, type, default, label, oneof of a field (by name or number)
 *   pb.fields(type)           iterator over the same six values of every field
 *   pb.enum(type, key)        the number of a name, the name of a number
 * Type names take a leading dot or not. Errors are raised, as lua-protobuf does; the module stays usable.
 *
 * The module is a plugin of its own (with libprotobuf linked in), loaded on the first open of a Lua
 * state (lcmd_pb_lazy.cpp): a process that builds no state, as CLI_client, never loads or starts it.
 *
 * The Lua functions below hold plain C storage only. The work that reads libprotobuf objects runs in a
 * protected call that holds the state's current generation of types (pb_run): whatever happens in it,
 * the message it made is deleted and the generation let go before an error goes on. */
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>

#include "app_dpi_process.h"
#include "lcmd_aux.h"
#include "lcmd_pb_pool.h"

namespace gp = google::protobuf;
typedef gp::FieldDescriptor pb_fd_t;

#define LPB_STATE_CLASS "pb.state"
/* The nesting that libprotobuf's parser accepts; a table deeper than that (or one that holds itself)
 * is refused on encode. */
#define LPB_MAX_DEPTH 100
#define LPB_MAX_FILE (64u << 20)

/* One call's hold on libprotobuf objects, released by pb_run whatever happens. */
typedef struct {
    pb_gen_t *gen;
    gp::Message *msg;
} lpb_job_t;

static pb_state_t *lpb_state(lua_State *L)
{
    return *static_cast<pb_state_t **>(lua_touserdata(L, lua_upvalueindex(1)));
}

/* Calls body(job, arguments of the caller...) in a protected call holding the generation; returns its
 * results, or raises its error once the job is released. */
static int pb_run(lua_State *L, lua_CFunction body)
{
    int n = lua_gettop(L);
    luaL_checkstack(L, n + 2, nullptr);
    lpb_job_t job = {pb_gen_hold(lpb_state(L)), nullptr};
    lua_pushcfunction(L, body);
    lua_pushlightuserdata(L, &job);
    for (int i = 1; i <= n; i++)
        lua_pushvalue(L, i);
    int rc = lua_pcall(L, n + 1, LUA_MULTRET, 0);
    pb_message_free(job.msg);
    pb_gen_drop(job.gen);
    if (rc != LUA_OK)
        return lua_error(L);
    return lua_gettop(L) - n;
}

static lpb_job_t *lpb_job(lua_State *L) { return static_cast<lpb_job_t *>(lua_touserdata(L, 1)); }

static const gp::Descriptor *lpb_checkmessage(lua_State *L, lpb_job_t *job, int idx)
{
    size_t len;
    const char *name = lua_tolstring(L, idx, &len);
    const gp::Descriptor *d = pb_find_message(job->gen, name, len);
    if (!d)
        luaL_error(L, "type '%s' does not exist", name);
    return d;
}

static void lpb_nomem(lua_State *L) { luaL_error(L, "not enough memory"); }

/* "." and the full name. */
static void lpb_pushfullname(lua_State *L, const std::string &full)
{
    lua_pushliteral(L, ".");
    lua_pushlstring(L, full.data(), full.size());
    lua_concat(L, 2);
}

/* ---- encode: a table into a message ---- */

static void lpb_fill(lua_State *L, lpb_job_t *job, gp::Message *m, int t, int depth);

static void lpb_typeerror(lua_State *L, const pb_fd_t *fd, const char *want, int idx)
{
    luaL_error(L, "%s expected for field '%s', got %s", want, fd->name().c_str(), luaL_typename(L, idx));
}

static int64_t lpb_checkint(lua_State *L, const pb_fd_t *fd, int idx)
{
    int isnum;
    lua_Integer v = lua_tointegerx(L, idx, &isnum);
    if (!isnum)
        lpb_typeerror(L, fd, "integer", idx);
    /* a value the field cannot hold is refused, not cut; an unsigned 32-bit field also takes the
     * negative reading of its 32 bits */
    int wide = fd->cpp_type() == pb_fd_t::CPPTYPE_INT64 || fd->cpp_type() == pb_fd_t::CPPTYPE_UINT64;
    lua_Integer hi = fd->cpp_type() == pb_fd_t::CPPTYPE_UINT32 ? UINT32_MAX : INT32_MAX;
    if (!wide && (v < INT32_MIN || v > hi))
        luaL_error(L, "integer %I out of range for field '%s'", v, fd->name().c_str());
    return static_cast<int64_t>(v);
}

/* Sets (or appends) the Lua value at idx to field fd of m. */
static void lpb_put(lua_State *L, lpb_job_t *job, gp::Message *m, const pb_fd_t *fd, int idx, int depth)
{
    int rc = 0;
    switch (fd->cpp_type()) {
    case pb_fd_t::CPPTYPE_INT32:
    case pb_fd_t::CPPTYPE_UINT32:
    case pb_fd_t::CPPTYPE_INT64:
    case pb_fd_t::CPPTYPE_UINT64: rc = pb_set_integer(m, fd, lpb_checkint(L, fd, idx)); break;
    case pb_fd_t::CPPTYPE_ENUM:
        if (lua_type(L, idx) == LUA_TSTRING) {
            size_t len;
            const char *name = lua_tolstring(L, idx, &len);
            int nomem;
            const gp::EnumValueDescriptor *ev = pb_enum_named(fd->enum_type(), name, len, &nomem);
            if (nomem)
                lpb_nomem(L);
            if (!ev)
                luaL_error(L, "unknown enum value '%s' for field '%s'", name, fd->name().c_str());
            rc = pb_set_integer(m, fd, ev->number());
        } else {
            rc = pb_set_integer(m, fd, lpb_checkint(L, fd, idx));
        }
        break;
    case pb_fd_t::CPPTYPE_DOUBLE:
    case pb_fd_t::CPPTYPE_FLOAT: {
        int isnum;
        lua_Number v = lua_tonumberx(L, idx, &isnum);
        if (!isnum)
            lpb_typeerror(L, fd, "number", idx);
        rc = pb_set_double(m, fd, v);
        break;
    }
    case pb_fd_t::CPPTYPE_BOOL:
        if (lua_type(L, idx) != LUA_TBOOLEAN)
            lpb_typeerror(L, fd, "boolean", idx);
        rc = pb_set_bool(m, fd, lua_toboolean(L, idx));
        break;
    case pb_fd_t::CPPTYPE_STRING: {
        int type = lua_type(L, idx);
        if (type != LUA_TSTRING && type != LUA_TNUMBER)
            lpb_typeerror(L, fd, "string", idx);
        lua_pushvalue(L, idx); /* a number is turned into text on a copy: idx may be a key of lua_next */
        size_t len;
        const char *s = lua_tolstring(L, -1, &len);
        rc = pb_set_bytes(m, fd, s, len);
        lua_pop(L, 1);
        break;
    }
    case pb_fd_t::CPPTYPE_MESSAGE: {
        if (lua_type(L, idx) != LUA_TTABLE)
            lpb_typeerror(L, fd, "table", idx);
        if (fd->message_type()->is_placeholder())
            luaL_error(L, "type of field '%s' is not loaded", fd->name().c_str());
        gp::Message *sub = pb_set_message(job->gen, m, fd);
        if (!sub)
            lpb_nomem(L);
        lpb_fill(L, job, sub, lua_absindex(L, idx), depth + 1);
        break;
    }
    }
    if (rc != 0)
        lpb_nomem(L);
}

static void lpb_fill(lua_State *L, lpb_job_t *job, gp::Message *m, int t, int depth)
{
    if (depth > LPB_MAX_DEPTH)
        luaL_error(L, "message '%s' nested too deep", m->GetDescriptor()->full_name().c_str());
    luaL_checkstack(L, 8, "message nested too deep");
    const gp::Descriptor *d = m->GetDescriptor();
    lua_pushnil(L);
    while (lua_next(L, t)) {
        int v = lua_gettop(L);
        if (lua_type(L, v - 1) != LUA_TSTRING) { /* keys that name no field are left out */
            lua_pop(L, 1);
            continue;
        }
        size_t len;
        const char *key = lua_tolstring(L, v - 1, &len);
        int nomem;
        const pb_fd_t *fd = pb_field_named(d, key, len, &nomem);
        if (nomem)
            lpb_nomem(L);
        if (fd && fd->is_map()) {
            if (lua_type(L, v) != LUA_TTABLE)
                lpb_typeerror(L, fd, "table", v);
            const gp::Descriptor *entry = fd->message_type();
            lua_pushnil(L);
            while (lua_next(L, v)) {
                gp::Message *e = pb_set_message(job->gen, m, fd);
                if (!e)
                    lpb_nomem(L);
                lpb_put(L, job, e, entry->map_key(), -2, depth + 1);
                lpb_put(L, job, e, entry->map_value(), -1, depth + 1);
                lua_pop(L, 1);
            }
        } else if (fd && fd->is_repeated()) {
            if (lua_type(L, v) != LUA_TTABLE)
                lpb_typeerror(L, fd, "table", v);
            lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, v));
            for (lua_Integer i = 1; i <= n; i++) {
                lua_rawgeti(L, v, i);
                lpb_put(L, job, m, fd, -1, depth);
                lua_pop(L, 1);
            }
        } else if (fd) {
            lpb_put(L, job, m, fd, v, depth);
        }
        lua_pop(L, 1);
    }
}

static int lpb_encode_body(lua_State *L)
{
    lpb_job_t *job = lpb_job(L);
    const gp::Descriptor *d = lpb_checkmessage(L, job, 2);
    job->msg = pb_message_new(job->gen, d);
    if (!job->msg)
        lpb_nomem(L);
    lpb_fill(L, job, job->msg, 3, 0);
    size_t len;
    char *bytes = pb_message_serialize(job->msg, &len);
    if (!bytes)
        luaL_error(L, "cannot serialize message '%s'", d->full_name().c_str());
    lcmd_push_owned(L, bytes, len);
    return 1;
}

static int lpb_encode(lua_State *L)
{
    luaL_checkstring(L, 1);
    luaL_checktype(L, 2, LUA_TTABLE);
    lua_settop(L, 2);
    return pb_run(L, lpb_encode_body);
}

/* ---- decode: a message into a table ---- */

static thread_local std::string t_scratch; /* only for string kinds that are not stored as strings */

static void lpb_pushmessage(lua_State *L, const gp::Message &m);

/* Pushes element i of a repeated field (i < 0: the singular field). */
static void lpb_pushvalue(lua_State *L, const gp::Message &m, const pb_fd_t *fd, int i)
{
    const gp::Reflection *r = m.GetReflection();
    bool rep = i >= 0;
    switch (fd->cpp_type()) {
    case pb_fd_t::CPPTYPE_INT32: lua_pushinteger(L, rep ? r->GetRepeatedInt32(m, fd, i) : r->GetInt32(m, fd)); break;
    case pb_fd_t::CPPTYPE_UINT32: lua_pushinteger(L, rep ? r->GetRepeatedUInt32(m, fd, i) : r->GetUInt32(m, fd)); break;
    case pb_fd_t::CPPTYPE_INT64: lua_pushinteger(L, rep ? r->GetRepeatedInt64(m, fd, i) : r->GetInt64(m, fd)); break;
    case pb_fd_t::CPPTYPE_UINT64: /* above 2^63 - 1 as the negative integer of the same 64 bits */
        lua_pushinteger(L, static_cast<lua_Integer>(rep ? r->GetRepeatedUInt64(m, fd, i) : r->GetUInt64(m, fd)));
        break;
    case pb_fd_t::CPPTYPE_DOUBLE: lua_pushnumber(L, rep ? r->GetRepeatedDouble(m, fd, i) : r->GetDouble(m, fd)); break;
    case pb_fd_t::CPPTYPE_FLOAT: lua_pushnumber(L, rep ? r->GetRepeatedFloat(m, fd, i) : r->GetFloat(m, fd)); break;
    case pb_fd_t::CPPTYPE_BOOL: lua_pushboolean(L, rep ? r->GetRepeatedBool(m, fd, i) : r->GetBool(m, fd)); break;
    case pb_fd_t::CPPTYPE_ENUM: {
        int v = rep ? r->GetRepeatedEnumValue(m, fd, i) : r->GetEnumValue(m, fd);
        const gp::EnumValueDescriptor *ev = fd->enum_type()->FindValueByNumber(v);
        if (ev)
            lua_pushlstring(L, ev->name().data(), ev->name().size());
        else
            lua_pushinteger(L, v);
        break;
    }
    case pb_fd_t::CPPTYPE_STRING: {
        const std::string &s =
            rep ? r->GetRepeatedStringReference(m, fd, i, &t_scratch) : r->GetStringReference(m, fd, &t_scratch);
        lua_pushlstring(L, s.data(), s.size());
        break;
    }
    case pb_fd_t::CPPTYPE_MESSAGE:
        if (rep)
            lpb_pushmessage(L, r->GetRepeatedMessage(m, fd, i));
        else if (r->HasField(m, fd)) /* an unset message of a map value: an empty table */
            lpb_pushmessage(L, r->GetMessage(m, fd));
        else
            lua_newtable(L);
        break;
    }
}

static void lpb_pushmessage(lua_State *L, const gp::Message &m)
{
    luaL_checkstack(L, 6, "message nested too deep");
    const gp::Descriptor *d = m.GetDescriptor();
    const gp::Reflection *r = m.GetReflection();
    lua_createtable(L, 0, d->field_count());
    for (int f = 0; f < d->field_count(); f++) {
        const pb_fd_t *fd = d->field(f);
        if (fd->is_map()) {
            int n = r->FieldSize(m, fd);
            if (n == 0)
                continue;
            lua_createtable(L, 0, n);
            for (int i = 0; i < n; i++) {
                const gp::Message &e = r->GetRepeatedMessage(m, fd, i);
                lpb_pushvalue(L, e, fd->message_type()->map_key(), -1);
                lpb_pushvalue(L, e, fd->message_type()->map_value(), -1);
                lua_rawset(L, -3);
            }
        } else if (fd->is_repeated()) {
            int n = r->FieldSize(m, fd);
            if (n == 0)
                continue;
            lua_createtable(L, n, 0);
            for (int i = 0; i < n; i++) {
                lpb_pushvalue(L, m, fd, i);
                lua_rawseti(L, -2, i + 1);
            }
        } else if (fd->has_presence() && !r->HasField(m, fd)) {
            continue; /* proto2 and explicit-presence fields appear only when set */
        } else {
            lpb_pushvalue(L, m, fd, -1);
        }
        lua_setfield(L, -2, fd->name().c_str());
    }
}

static int lpb_decode_body(lua_State *L)
{
    lpb_job_t *job = lpb_job(L);
    const gp::Descriptor *d = lpb_checkmessage(L, job, 2);
    size_t len = 0;
    const char *data = lua_isnoneornil(L, 3) ? "" : lua_tolstring(L, 3, &len);
    job->msg = pb_message_new(job->gen, d);
    if (!job->msg)
        lpb_nomem(L);
    if (pb_message_parse(job->msg, data, len) != 0)
        luaL_error(L, "bytes are not a valid '%s' message", d->full_name().c_str());
    lpb_pushmessage(L, *job->msg);
    return 1;
}

static int lpb_decode(lua_State *L)
{
    luaL_checkstring(L, 1);
    luaL_optstring(L, 2, "");
    lua_settop(L, 2);
    return pb_run(L, lpb_decode_body);
}

/* ---- loading and clearing ---- */

static int lpb_loadresult(lua_State *L, int ok, size_t pos)
{
    lua_pushboolean(L, ok);
    lua_pushinteger(L, static_cast<lua_Integer>(pos) + 1);
    return 2;
}

static int lpb_load(lua_State *L)
{
    size_t len, pos;
    const char *data = luaL_checklstring(L, 1, &len);
    int ok = pb_load(lpb_state(L), data, len, &pos);
    return lpb_loadresult(L, ok, pos);
}

static int lpb_loadfile(lua_State *L)
{
    size_t plen, len = 0, pos;
    const char *path = luaL_checklstring(L, 1, &plen);
    luaL_argcheck(L, strlen(path) == plen, 1, "path holds a NUL byte");
    errno = 0;
    char *data = app_read_file(path, LPB_MAX_FILE, &len);
    if (!data) {
        if (errno == 0)
            errno = EFBIG;
        return luaL_fileresult(L, 0, path);
    }
    int ok = pb_load(lpb_state(L), data, len, &pos);
    free(data);
    return lpb_loadresult(L, ok, pos);
}

static int lpb_clear(lua_State *L)
{
    size_t len = 0;
    const char *name = luaL_optlstring(L, 1, nullptr, &len);
    if (pb_clear(lpb_state(L), name, len) != 0)
        lpb_nomem(L);
    return 0;
}

/* ---- type queries ---- */

static int lpb_pushtype(lua_State *L, pb_type_ref_t t)
{
    if (t.msg) {
        lpb_pushfullname(L, t.msg->full_name());
        lua_pushstring(L, t.msg->name().c_str());
        lua_pushstring(L, t.msg->map_key() ? "map" : "message");
    } else {
        lpb_pushfullname(L, t.en->full_name());
        lua_pushstring(L, t.en->name().c_str());
        lua_pushliteral(L, "enum");
    }
    return 3;
}

static int lpb_type_body(lua_State *L)
{
    lpb_job_t *job = lpb_job(L);
    size_t len;
    const char *name = lua_tolstring(L, 2, &len);
    pb_type_ref_t t = {pb_find_message(job->gen, name, len), nullptr};
    if (!t.msg)
        t.en = pb_find_enum(job->gen, name, len);
    if (!t.msg && !t.en)
        return 0;
    return lpb_pushtype(L, t);
}

static int lpb_type(lua_State *L)
{
    luaL_checkstring(L, 1);
    lua_settop(L, 1);
    return pb_run(L, lpb_type_body);
}

/* Iterator state in upvalues: 1 the module state, 2 the next index. */
static int lpb_types_body(lua_State *L)
{
    lpb_job_t *job = lpb_job(L);
    lua_Integer i = lua_tointeger(L, 2);
    pb_type_ref_t t;
    if (!pb_type_at(job->gen, static_cast<size_t>(i), &t))
        return 0;
    return lpb_pushtype(L, t);
}

static int lpb_types_next(lua_State *L)
{
    lua_Integer i = lua_tointeger(L, lua_upvalueindex(2));
    lua_pushinteger(L, i + 1);
    lua_replace(L, lua_upvalueindex(2));
    lua_settop(L, 0);
    lua_pushinteger(L, i);
    return pb_run(L, lpb_types_body);
}

static int lpb_types(lua_State *L)
{
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushinteger(L, 0);
    lua_pushcclosure(L, lpb_types_next, 2);
    return 1;
}

static int lpb_pushfield(lua_State *L, const pb_fd_t *fd)
{
    lua_pushstring(L, fd->name().c_str());
    lua_pushinteger(L, fd->number());
    if (fd->message_type())
        lpb_pushfullname(L, fd->message_type()->full_name());
    else if (fd->enum_type())
        lpb_pushfullname(L, fd->enum_type()->full_name());
    else
        lua_pushstring(L, fd->type_name());
    size_t len = 0;
    int nomem;
    char *def = pb_field_default(fd, &len, &nomem);
    if (nomem)
        lpb_nomem(L);
    if (def)
        lcmd_push_owned(L, def, len);
    else
        lua_pushnil(L);
    lua_pushstring(L, fd->is_packed()     ? "packed"
                      : fd->is_repeated() ? "repeated"
                      : fd->is_required() ? "required"
                                          : "optional");
    const gp::OneofDescriptor *o = fd->real_containing_oneof();
    if (o)
        lua_pushstring(L, o->name().c_str());
    else
        lua_pushnil(L);
    return 6;
}

/* Arguments after the job: type name, then a field name or number. */
static int lpb_field_body(lua_State *L)
{
    lpb_job_t *job = lpb_job(L);
    size_t len;
    const char *name = lua_tolstring(L, 2, &len);
    const gp::Descriptor *d = pb_find_message(job->gen, name, len);
    if (!d)
        return 0;
    const pb_fd_t *fd;
    if (lua_type(L, 3) == LUA_TNUMBER) {
        int isint;
        lua_Integer n = lua_tointegerx(L, 3, &isint);
        fd = isint && n > 0 && n <= INT32_MAX ? d->FindFieldByNumber(static_cast<int>(n)) : nullptr;
    } else {
        const char *fname = lua_tolstring(L, 3, &len);
        int nomem;
        fd = pb_field_named(d, fname, len, &nomem);
        if (nomem)
            lpb_nomem(L);
    }
    return fd ? lpb_pushfield(L, fd) : 0;
}

static int lpb_field(lua_State *L)
{
    luaL_checkstring(L, 1);
    if (lua_type(L, 2) != LUA_TNUMBER)
        luaL_checkstring(L, 2);
    lua_settop(L, 2);
    return pb_run(L, lpb_field_body);
}

/* Iterator state in upvalues: 1 the module state, 2 the type name, 3 the next field index. */
static int lpb_fields_body(lua_State *L)
{
    lpb_job_t *job = lpb_job(L);
    size_t len;
    const char *name = lua_tolstring(L, 2, &len);
    lua_Integer i = lua_tointeger(L, 3);
    const gp::Descriptor *d = pb_find_message(job->gen, name, len);
    if (!d || i >= d->field_count())
        return 0;
    return lpb_pushfield(L, d->field(static_cast<int>(i)));
}

static int lpb_fields_next(lua_State *L)
{
    lua_Integer i = lua_tointeger(L, lua_upvalueindex(3));
    lua_pushinteger(L, i + 1);
    lua_replace(L, lua_upvalueindex(3));
    lua_settop(L, 0);
    lua_pushvalue(L, lua_upvalueindex(2));
    lua_pushinteger(L, i);
    return pb_run(L, lpb_fields_body);
}

static int lpb_fields(lua_State *L)
{
    luaL_checkstring(L, 1);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, 1);
    lua_pushinteger(L, 0);
    lua_pushcclosure(L, lpb_fields_next, 3);
    return 1;
}

static int lpb_enum_body(lua_State *L)
{
    lpb_job_t *job = lpb_job(L);
    size_t len;
    const char *name = lua_tolstring(L, 2, &len);
    const gp::EnumDescriptor *e = pb_find_enum(job->gen, name, len);
    if (!e)
        return 0;
    if (lua_type(L, 3) == LUA_TNUMBER) {
        int isint;
        lua_Integer n = lua_tointegerx(L, 3, &isint);
        const gp::EnumValueDescriptor *ev =
            isint && n >= INT32_MIN && n <= INT32_MAX ? e->FindValueByNumber(static_cast<int>(n)) : nullptr;
        if (!ev)
            return 0;
        lua_pushstring(L, ev->name().c_str());
        return 1;
    }
    const char *vname = lua_tolstring(L, 3, &len);
    int nomem;
    const gp::EnumValueDescriptor *ev = pb_enum_named(e, vname, len, &nomem);
    if (nomem)
        lpb_nomem(L);
    if (!ev)
        return 0;
    lua_pushinteger(L, ev->number());
    return 1;
}

static int lpb_enum(lua_State *L)
{
    luaL_checkstring(L, 1);
    if (lua_type(L, 2) != LUA_TNUMBER)
        luaL_checkstring(L, 2);
    lua_settop(L, 2);
    return pb_run(L, lpb_enum_body);
}

/* ---- the module ---- */

static int lpb_state_gc(lua_State *L)
{
    pb_state_t **S = static_cast<pb_state_t **>(lua_touserdata(L, 1));
    pb_state_free(*S);
    *S = nullptr;
    return 0;
}

static const luaL_Reg lpb_funcs[] = {
    {"load", lpb_load},     {"loadfile", lpb_loadfile}, {"encode", lpb_encode}, {"decode", lpb_decode},
    {"clear", lpb_clear},   {"type", lpb_type},         {"types", lpb_types},   {"field", lpb_field},
    {"fields", lpb_fields}, {"enum", lpb_enum},         {nullptr, nullptr},
};

/* The opener of the plugin (libvelnor_pb.so); the engine's luaopen_pb calls it once the plugin is loaded. */
extern "C" __attribute__((visibility("default"))) int lcmd_pb_open(lua_State *L)
{
    lcmd_class_define(L, LPB_STATE_CLASS, nullptr, lpb_state_gc);
    pb_state_t **S = (pb_state_t **)lcmd_class_new(L, LPB_STATE_CLASS, sizeof(pb_state_t *));
    *S = pb_state_new();
    if (!*S)
        lpb_nomem(L);
    luaL_newlibtable(L, lpb_funcs);
    lua_insert(L, -2);
    luaL_setfuncs(L, lpb_funcs, 1);
    return 1;
}
