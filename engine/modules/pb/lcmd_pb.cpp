/* pb: protocol buffers for the scripts, with lua-protobuf's `pb` API and semantics, over a type database
 * and a wire codec of our own (pb_schema, pb_codec, pb_pack).
 *
 * Per Lua state the module keeps a context (pb_codec.h): the options, the current pb.State and the
 * tables of hooks and defaults. A pb.State is a userdata whose user value is its database, a version of
 * pb_schema.h's in a userdata of its own: load and clear make the next version and swap it in, so a call
 * that is still using the old one (a hook that loads) goes on safely with it. The registry keeps the context, made
 * when a script first uses pb.
 *
 * Only pb.load and pb.loadfile report failure by their results; every other function raises. */
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <string.h>

#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>

#include "app_assert.h"
#include "app_dpi_process.h"
#include "lcmd_aux.h"
#include "lcmd_modules.h"
#include "pb_codec.h"
#include "pb_pack.h"
#include "pb_schema.h"

#define PB_STATE_CLASS "pb.State"
#define PB_DB_CLASS "pb.db"
/* Descriptor set files larger than this are refused by pb.loadfile. */
#define PB_MAX_FILE (64u << 20)

/* The context of this Lua state, which the registry keeps. */
static pb_ctx *lpb_context(lua_State *L)
{
    pb_ctx *ctx = pb_push_context(L);
    lua_pop(L, 1);
    return ctx;
}

/* Pushes the current database (a userdata) or nil; returns it or NULL. */
static const pb_db *lpb_pushdb(lua_State *L)
{
    int slots = pb_push_slots(L);
    const pb_db *db = nullptr;
    /* slots, state, its database */
    if (lua_rawgeti(L, slots, PB_CTX_STATE) == LUA_TUSERDATA && lua_getuservalue(L, -1) == LUA_TUSERDATA)
        db = (const pb_db *)lua_touserdata(L, -1);
    else
        lua_pushnil(L);
    lua_replace(L, slots);
    lua_settop(L, slots);
    return db;
}

/* A type by the name at arg, or PB_NONE. */
static uint32_t lpb_findtype(lua_State *L, const pb_db *db, int arg)
{
    size_t len;
    const char *name = luaL_checklstring(L, arg, &len);
    return pb_find_type(db, name, len);
}

/* A type by the name at arg; raises when there is none. */
static uint32_t lpb_checktype(lua_State *L, const pb_db *db, int arg)
{
    uint32_t tid = lpb_findtype(L, db, arg);
    if (tid == PB_NONE)
        luaL_error(L, "type '%s' does not exist", lua_tostring(L, arg));
    return tid;
}

/* A message type by the name at arg; raises when there is none. */
static uint32_t lpb_checkmessage(lua_State *L, const pb_db *db, int arg)
{
    uint32_t tid = lpb_checktype(L, db, arg);
    if (pb_db_type(db, tid)->kind == PB_KIND_ENUM)
        luaL_error(L, "type '%s' is an enum, not a message", lua_tostring(L, arg));
    return tid;
}

/* ---- loading and clearing ---- */

/* The Lua state, as pb_db's owner (checking builds): its main thread, the same from every coroutine. */
[[maybe_unused]] static const void *lpb_owner(lua_State *L)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    const void *owner = lua_topointer(L, -1);
    lua_pop(L, 1);
    return owner;
}

static int lpb_db_gc(lua_State *L)
{
    pb_db *db = (pb_db *)lua_touserdata(L, 1);
    APP_ASSERT(db->owner == lpb_owner(L));
    pb_db_release(db);
    return 0;
}

/* Moves the version's header into a userdata that releases it when collected. */
static int lpb_db_push(lua_State *L)
{
    pb_db *db = (pb_db *)lua_touserdata(L, 1);
    pb_db *ud = (pb_db *)lua_newuserdata(L, sizeof(pb_db));
    memset(ud, 0, sizeof *ud);
    if (luaL_newmetatable(L, PB_DB_CLASS)) {
        lua_pushcfunction(L, lpb_db_gc);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    pb_db_move(ud, db);
    return 1;
}

static int lpb_state_tostring(lua_State *L)
{
    lua_pushfstring(L, "pb.State: %p", lua_topointer(L, 1));
    return 1;
}

/* The class of pb.State, made with the first state. */
static void lpb_state_class(lua_State *L)
{
    if (luaL_newmetatable(L, PB_STATE_CLASS)) {
        lua_pushcfunction(L, lpb_state_tostring);
        lua_setfield(L, -2, "__tostring");
    }
    lua_pop(L, 1);
}

static void lpb_db_free(void *db) { pb_db_free((pb_db *)db); }

/* Pushes the current state, made empty (without a database) when there is none: pb.state(nil) leaves
 * none, and whatever comes next finds a fresh one. */
static void lpb_pushstate(lua_State *L, int slots)
{
    if (lua_rawgeti(L, slots, PB_CTX_STATE) == LUA_TUSERDATA)
        return;
    lua_pop(L, 1);
    lpb_state_class(L);
    lcmd_class_new(L, PB_STATE_CLASS, 1);
    lua_pushvalue(L, -1);
    lua_rawseti(L, slots, PB_CTX_STATE);
}

/* Makes the version (or NULL: no types) the current state's database; it is taken over or freed. Its new
 * pages come from the state's allocator but outside the collector's count: the collector is told of them,
 * so that old versions go as fast as they come. */
static void lpb_install(lua_State *L, pb_db *blob)
{
    size_t kb = blob ? pb_db_own_bytes(blob) / 1024 : 0;
#ifdef APP_ASSERTS
    if (blob) {
        APP_ASSERT(!blob->owner || blob->owner == lpb_owner(L));
        blob->owner = lpb_owner(L);
    }
#endif
    if (blob)
        lcmd_pcall_release(L, lpb_db_push, blob, 1, lpb_db_free);
    else
        lua_pushnil(L);
    int db = lua_gettop(L);
    int slots = pb_push_slots(L);
    lpb_pushstate(L, slots);
    /* db, slots, state */
    lua_pushvalue(L, db);
    lua_setuservalue(L, -2);
    pb_db_made_current((const pb_db *)lua_touserdata(L, db));
    lua_settop(L, db - 1);
    if (kb)
        lua_gc(L, LUA_GCSTEP, (int)(kb < INT_MAX ? kb : INT_MAX));
}

static int lpb_loadbytes(lua_State *L, const char *data, size_t len)
{
    const pb_db *old = lpb_pushdb(L);
    APP_ASSERT(!old || old->owner == lpb_owner(L));
    pb_alloc alloc;
    alloc.f = lua_getallocf(L, &alloc.ud);
    pb_db *blob;
    size_t bad;
    int rc = pb_db_load(alloc, old, (const uint8_t *)data, len, &blob, &bad);
    lua_pop(L, 1);
    if (rc == PB_BUILD_NOMEM)
        return luaL_error(L, "not enough memory");
    if (rc == PB_BUILD_BAD) {
        lua_pushboolean(L, 0);
        lua_pushinteger(L, (lua_Integer)bad + 1);
        return 2;
    }
    if (rc == PB_BUILD_OK)
        lpb_install(L, blob);
    lua_pushboolean(L, 1);
    lua_pushinteger(L, (lua_Integer)len + 1);
    return 2;
}

static int lpb_load(lua_State *L)
{
    size_t len;
    const char *data = luaL_checklstring(L, 1, &len);
    return lpb_loadbytes(L, data, len);
}

static int lpb_loadfile(lua_State *L)
{
    const char *path = luaL_checkstring(L, 1);
    size_t len = 0;
    errno = 0;
    char *buf = app_read_file(path, PB_MAX_FILE, &len);
    int err = errno ? errno : EINVAL;
    if (!buf) {
        lua_pushnil(L);
        lua_pushfstring(L, "%s: %s", path, strerror(err));
        lua_pushinteger(L, err);
        return 3;
    }
    lcmd_push_owned(L, buf, len);
    const char *data = lua_tolstring(L, -1, &len);
    return lpb_loadbytes(L, data, len);
}

static int lpb_clear(lua_State *L)
{
    lua_settop(L, 2);
    if (lua_isnil(L, 1)) {
        lpb_install(L, nullptr);
        return 0;
    }
    const pb_db *db = lpb_pushdb(L);
    uint32_t tid = lpb_findtype(L, db, 1);
    if (tid == PB_NONE)
        return 0;
    uint32_t fid = PB_NONE;
    if (!lua_isnil(L, 2)) {
        const pb_type *t = pb_db_type(db, tid);
        const pb_field *f = nullptr;
        if (lua_type(L, 2) == LUA_TNUMBER) {
            f = pb_find_number(db, t, luaL_checkinteger(L, 2));
        } else {
            size_t len;
            const char *name = luaL_checklstring(L, 2, &len);
            f = pb_find_field(db, t, name, len);
        }
        if (!f)
            return 0;
        fid = pb_field_id(db, f);
    }
    APP_ASSERT(db->owner == lpb_owner(L));
    pb_db *blob;
    int rc = pb_db_remove(db, tid, fid, &blob);
    if (rc == PB_BUILD_NOMEM)
        return luaL_error(L, "not enough memory");
    if (rc == PB_BUILD_OK)
        lpb_install(L, blob);
    return 0;
}

/* ---- encode and decode ---- */

/* pb.encode(type, table) and pb.pack(type, ...): one body; pack's values are the type's fields in number
 * order, given as arguments in place of a table. */
static int lpb_encode_aux(lua_State *L, bool pack)
{
    luaL_checkstring(L, 1);
    int nargs = lua_gettop(L);
    if (!pack) {
        lua_settop(L, 3);
        if (!lua_isnil(L, 3))
            return luaL_argerror(L, 3, "encoding into a buffer is not supported");
        nargs = 3;
    }
    const pb_db *db = lpb_pushdb(L);
    int db_idx = nargs + 1;
    uint32_t tid = lpb_checkmessage(L, db, 1);
    pb_env e;
    pb_env_init(&e, L, db_idx);
    e.enc = pb_encoder_take(L, e.ctxuv);
    int enc = lua_gettop(L);
    if (pack)
        pb_encode_values(&e, tid, 2, nargs - 1);
    else
        pb_encode(&e, tid, 2);
    lua_pushlstring(L, e.enc->buf.data, e.enc->buf.len);
    pb_encoder_done(L, e.ctxuv, enc);
    return 1;
}

static int lpb_encode(lua_State *L) { return lpb_encode_aux(L, false); }
static int lpb_pack(lua_State *L) { return lpb_encode_aux(L, true); }

static int lpb_decode(lua_State *L)
{
    lua_settop(L, 3);
    size_t len = 0;
    const char *data = lua_isnil(L, 2) ? "" : luaL_checklstring(L, 2, &len);
    if (!lua_isnil(L, 3))
        luaL_checktype(L, 3, LUA_TTABLE);
    const pb_db *db = lpb_pushdb(L); /* type, data, into, db */
    uint32_t tid = lpb_checkmessage(L, db, 1);
    pb_env e;
    pb_env_init(&e, L, 4);
    pb_decode(&e, tid, (const uint8_t *)data, len, lua_isnil(L, 3) ? 0 : 3);
    return 1;
}

/* pb.unpack(type, data): the values of the type's fields in number order, nil for those left out. */
static int lpb_unpack(lua_State *L)
{
    lua_settop(L, 2);
    luaL_checkstring(L, 1);
    size_t len;
    const char *data = luaL_checklstring(L, 2, &len);
    const pb_db *db = lpb_pushdb(L); /* type, data, db */
    uint32_t tid = lpb_checkmessage(L, db, 1);
    pb_env e;
    pb_env_init(&e, L, 3);
    return pb_decode_values(&e, tid, (const uint8_t *)data, len);
}

/* ---- type information ---- */

static const char *lpb_kindname(uint8_t kind)
{
    return kind == PB_KIND_ENUM ? "enum" : kind == PB_KIND_MAP ? "map" : "message";
}

static int lpb_pushtype(lua_State *L, const pb_db *db, const pb_type *t)
{
    lua_pushlstring(L, pb_db_str(db, t->name), t->name_len);
    lua_pushstring(L, pb_db_str(db, t->basename));
    lua_pushstring(L, lpb_kindname(t->kind));
    return 3;
}

/* A field: name, number, type, default text, label and, in a oneof, its name and index counted from 0; an
 * enum value: name, number. */
static int lpb_pushfield(lua_State *L, const pb_db *db, const pb_field *f)
{
    luaL_checkstack(L, 7, nullptr);
    lua_pushlstring(L, pb_db_str(db, f->name), f->name_len);
    lua_pushinteger(L, f->number);
    if (pb_db_type(db, f->owner)->kind == PB_KIND_ENUM)
        return 2;
    if (f->type != PB_NONE)
        lua_pushstring(L, pb_db_str(db, pb_db_type(db, f->type)->name));
    else
        lua_pushstring(L, pb_ftype_name(f->ftype));
    if (f->deflt != PB_NONE)
        lua_pushlstring(L, pb_db_str(db, f->deflt), f->deflt_len);
    else
        lua_pushnil(L);
    lua_pushstring(L, (f->flags & PB_F_PACKED) ? "packed" : (f->flags & PB_F_REPEATED) ? "repeated" : "optional");
    if (f->oneof == PB_NONE)
        return 5;
    lua_pushstring(L, pb_db_str(db, pb_db_oneof(db, f->oneof)->name));
    lua_pushinteger(L, f->oneof_index - 1);
    return 7;
}

/* The iterator of pb.types, over the database of the call to pb.types (its upvalue): the type after the
 * one its second argument names (nil: the first); nothing once there is none, or when the name is not a
 * loaded type. */
static int lpb_types_next(lua_State *L)
{
    const pb_db *db = (const pb_db *)lua_touserdata(L, lua_upvalueindex(1));
    uint32_t i = 0;
    if (!db)
        return 0;
    if (!lua_isnoneornil(L, 2)) {
        uint32_t prev = lpb_findtype(L, db, 2);
        if (prev == PB_NONE)
            return 0;
        i = prev + 1;
    }
    for (; i < db->ntype; i++) {
        const pb_type *t = pb_db_type(db, i);
        if (t->defined)
            return lpb_pushtype(L, db, t);
    }
    return 0;
}

static int lpb_types(lua_State *L)
{
    lpb_pushdb(L);
    lua_pushcclosure(L, lpb_types_next, 1);
    return 1;
}

static int lpb_type(lua_State *L)
{
    lua_settop(L, 1);
    const pb_db *db = lpb_pushdb(L);
    uint32_t tid = lpb_findtype(L, db, 1);
    return tid == PB_NONE ? 0 : lpb_pushtype(L, db, pb_db_type(db, tid));
}

static int lpb_fields_next(lua_State *L)
{
    const pb_db *db = (const pb_db *)lua_touserdata(L, lua_upvalueindex(1));
    lua_Integer tid = lua_tointeger(L, lua_upvalueindex(2)), k = lua_tointeger(L, lua_upvalueindex(3));
    if (!db || tid < 0)
        return 0;
    const pb_type *t = pb_db_type(db, (uint32_t)tid);
    if ((uint64_t)k >= t->nfield)
        return 0;
    lua_pushinteger(L, k + 1);
    lua_replace(L, lua_upvalueindex(3));
    return lpb_pushfield(L, db, pb_db_field(db, t->field + (uint32_t)k));
}

static int lpb_fields(lua_State *L)
{
    lua_settop(L, 1);
    const pb_db *db = lpb_pushdb(L);
    uint32_t tid = lpb_findtype(L, db, 1);
    lua_pushinteger(L, tid == PB_NONE ? -1 : (lua_Integer)tid);
    lua_pushinteger(L, 0);
    /* upvalues: the database, the type id (-1: none), the next field's index */
    lua_pushcclosure(L, lpb_fields_next, 3);
    return 1;
}

/* Whether the value at arg names a field by number: a number or a "#" text. */
static int lpb_isnumber(lua_State *L, int arg)
{
    return lua_type(L, arg) == LUA_TNUMBER || (lua_type(L, arg) == LUA_TSTRING && lua_tostring(L, arg)[0] == '#');
}

/* The field (or enum value) named or numbered by the value at arg, or NULL. */
static const pb_field *lpb_fieldat(lua_State *L, const pb_db *db, const pb_type *t, int arg)
{
    int64_t number;
    if (lpb_isnumber(L, arg)) {
        if (!pb_to_int64(L, arg, &number))
            return nullptr;
        return pb_find_number(db, t, number);
    }
    size_t len;
    const char *name = luaL_checklstring(L, arg, &len);
    return pb_find_field(db, t, name, len);
}

static int lpb_field(lua_State *L)
{
    lua_settop(L, 2);
    const pb_db *db = lpb_pushdb(L);
    uint32_t tid = lpb_findtype(L, db, 1);
    if (tid == PB_NONE)
        return 0;
    const pb_field *f = lpb_fieldat(L, db, pb_db_type(db, tid), 2);
    return f ? lpb_pushfield(L, db, f) : 0;
}

static int lpb_enum(lua_State *L)
{
    lua_settop(L, 2);
    const pb_db *db = lpb_pushdb(L);
    uint32_t tid = lpb_findtype(L, db, 1);
    if (tid == PB_NONE || pb_db_type(db, tid)->kind != PB_KIND_ENUM)
        return 0;
    int by_number = lpb_isnumber(L, 2);
    const pb_field *f = lpb_fieldat(L, db, pb_db_type(db, tid), 2);
    if (!f)
        return 0;
    if (by_number)
        lua_pushlstring(L, pb_db_str(db, f->name), f->name_len);
    else
        lua_pushinteger(L, f->number);
    return 1;
}

/* Format letters of the low-level modules for field types; the first row of a letter is its reverse. */
static const struct {
    uint8_t ftype;
    char fmt;
} lpb_formats[] = {
    {PB_TDOUBLE, 'F'},  {PB_TFLOAT, 'f'},   {PB_TINT64, 'I'}, {PB_TUINT64, 'U'},   {PB_TINT32, 'i'},
    {PB_TFIXED64, 'X'}, {PB_TFIXED32, 'x'}, {PB_TBOOL, 'b'},  {PB_TSTRING, 't'},   {PB_TBYTES, 's'},
    {PB_TMESSAGE, 's'}, {PB_TUINT32, 'u'},  {PB_TENUM, 'v'},  {PB_TSFIXED32, 'y'}, {PB_TSFIXED64, 'Y'},
    {PB_TSINT32, 'j'},  {PB_TSINT64, 'J'},
};

/* pb.typefmt(type name): its letter and wire type; pb.typefmt(letter): its type name and descriptor type
 * number; anything else "!" and lua-protobuf's number for it (-1 for a letter, 11 for a name). */
static int lpb_typefmt(lua_State *L)
{
    size_t len;
    const char *s = luaL_checklstring(L, 1, &len);
    for (const auto &row : lpb_formats) {
        if (len == 1 && s[0] == row.fmt) {
            lua_pushstring(L, pb_ftype_name(row.ftype));
            lua_pushinteger(L, row.ftype);
            return 2;
        }
        if (len != 1 && strcmp(s, pb_ftype_name(row.ftype)) == 0) {
            lua_pushlstring(L, &row.fmt, 1);
            lua_pushinteger(L, pb_native_wiretype(row.ftype));
            return 2;
        }
    }
    lua_pushliteral(L, "!");
    lua_pushinteger(L, len == 1 ? -1 : PB_TMESSAGE);
    return 2;
}

/* ---- defaults, hooks, options, states ---- */

/* The context table in slot (made on first use) pushed. */
static void lpb_slottable(lua_State *L, int slots, int slot)
{
    if (lua_rawgeti(L, slots, slot) == LUA_TTABLE)
        return;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_rawseti(L, slots, slot);
}

/* Pushes the entry of a type in the slot's table and, when set, replaces it with the value at arg (nil
 * clears it). */
static void lpb_swapentry(lua_State *L, int slot, const pb_db *db, uint32_t tid, int set, int arg)
{
    int slots = pb_push_slots(L);
    lpb_slottable(L, slots, slot);
    int entries = slots + 1;
    const pb_type *t = pb_db_type(db, tid);
    lua_pushlstring(L, pb_db_str(db, t->name), t->name_len);
    lua_rawget(L, entries); /* slots, entries, old entry */
    if (set) {
        lua_pushlstring(L, pb_db_str(db, t->name), t->name_len);
        lua_pushvalue(L, arg);
        lua_rawset(L, entries);
    }
    lua_replace(L, slots);
    lua_settop(L, slots);
}

/* Pushes the context's slot and, when set, replaces it with the value at arg. */
static void lpb_swapslot(lua_State *L, int slot, int set, int arg)
{
    int slots = pb_push_slots(L);
    lua_rawgeti(L, slots, slot); /* slots, old value */
    if (set) {
        lua_pushvalue(L, arg);
        lua_rawseti(L, slots, slot);
    }
    lua_remove(L, slots);
}

static int lpb_defaults(lua_State *L)
{
    int set = lua_gettop(L) >= 2;
    const char *name = luaL_checkstring(L, 1);
    if (set && !lua_isnil(L, 2) && !lua_istable(L, 2))
        return luaL_argerror(L, 2, "table or nil expected");
    /* Any name from "*a" or "*A" on is the arrays' metatable, from "*m" or "*M" on the maps', as lua-protobuf
     * reads them. Asked for when off, one is made (its own __index) and switched on. */
    int kind = name[0] == '*' ? tolower((unsigned char)name[1]) : 0;
    int special = kind == 'm' ? PB_CTX_MAPMT : kind == 'a' ? PB_CTX_ARRAYMT : 0;
    if (special) {
        lpb_swapslot(L, special, set, 2);
        if (!set && lua_isnil(L, -1)) {
            lua_pop(L, 1);
            lua_newtable(L); /* name, mt */
            lua_pushvalue(L, -1);
            lua_setfield(L, -2, "__index");
            lpb_swapslot(L, special, 1, lua_gettop(L));
            lua_pop(L, 1); /* the previous one, nil */
        }
        return 1;
    }
    const pb_db *db = lpb_pushdb(L);
    int db_idx = lua_gettop(L);
    uint32_t tid = lpb_checkmessage(L, db, 1);
    if (set) {
        lpb_swapentry(L, PB_CTX_DEFAULTS, db, tid, 1, 2);
        lpb_context(L)->gen++;
        return 1;
    }
    pb_env e;
    pb_env_init(&e, L, db_idx);
    pb_push_defaults(&e, tid);
    return 1;
}

static int lpb_sethook(lua_State *L, int slot)
{
    int set = lua_gettop(L) >= 2;
    if (set && !lua_isnil(L, 2))
        luaL_checktype(L, 2, LUA_TFUNCTION);
    const pb_db *db = lpb_pushdb(L);
    lpb_swapentry(L, slot, db, lpb_checktype(L, db, 1), set, 2);
    return 1;
}

static int lpb_hook(lua_State *L) { return lpb_sethook(L, PB_CTX_HOOKS); }
static int lpb_encode_hook(lua_State *L) { return lpb_sethook(L, PB_CTX_ENCHOOKS); }

/* pb.option: each name sets one member of the options; gen says whether defaults tables change with it. */
static const struct {
    const char *name;
    size_t member;
    uint8_t value;
    uint8_t gen;
} lpb_options[] = {
    {"enum_as_name", offsetof(pb_opts, enum_as_value), 0, 1},
    {"enum_as_value", offsetof(pb_opts, enum_as_value), 1, 1},
    {"int64_as_number", offsetof(pb_opts, int64_mode), PB_INT64_NUMBER, 1},
    {"int64_as_string", offsetof(pb_opts, int64_mode), PB_INT64_STRING, 1},
    {"int64_as_hexstring", offsetof(pb_opts, int64_mode), PB_INT64_HEX, 1},
    {"auto_default_values", offsetof(pb_opts, default_mode), PB_DEFAULTS_AUTO, 1},
    {"no_default_values", offsetof(pb_opts, default_mode), PB_DEFAULTS_NONE, 1},
    {"use_default_values", offsetof(pb_opts, default_mode), PB_DEFAULTS_COPY, 1},
    {"use_default_metatable", offsetof(pb_opts, default_mode), PB_DEFAULTS_METATABLE, 1},
    {"enable_hooks", offsetof(pb_opts, decode_hooks), 1, 0},
    {"disable_hooks", offsetof(pb_opts, decode_hooks), 0, 0},
    {"enable_enchooks", offsetof(pb_opts, encode_hooks), 1, 0},
    {"disable_enchooks", offsetof(pb_opts, encode_hooks), 0, 0},
    {"encode_default_values", offsetof(pb_opts, encode_defaults), 1, 0},
    {"no_encode_default_values", offsetof(pb_opts, encode_defaults), 0, 0},
    {"decode_default_array", offsetof(pb_opts, default_array), 1, 0},
    {"no_decode_default_array", offsetof(pb_opts, default_array), 0, 0},
    {"decode_default_message", offsetof(pb_opts, default_message), 1, 0},
    {"no_decode_default_message", offsetof(pb_opts, default_message), 0, 0},
    {"encode_order", offsetof(pb_opts, encode_order), 1, 0},
    {"no_encode_order", offsetof(pb_opts, encode_order), 0, 0},
};

static int lpb_option(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    pb_ctx *ctx = lpb_context(L);
    for (const auto &row : lpb_options) {
        if (strcmp(name, row.name) == 0) {
            uint8_t *member = (uint8_t *)&ctx->opt + row.member;
            ctx->gen += row.gen && *member != row.value;
            *member = row.value;
            return 0;
        }
    }
    return luaL_argerror(L, 1, lua_pushfstring(L, "invalid option '%s'", name));
}

/* pb.state([state | nil]): the current state (never nil: one is made when there is none), replaced by the
 * argument when there is one. */
static int lpb_state(lua_State *L)
{
    int set = lua_gettop(L) >= 1;
    if (set && !lua_isnil(L, 1) && !luaL_testudata(L, 1, PB_STATE_CLASS))
        return luaL_argerror(L, 1, "pb.State or nil expected");
    int slots = pb_push_slots(L);
    lpb_pushstate(L, slots);
    if (set) {
        lua_pushvalue(L, 1);
        lua_rawseti(L, slots, PB_CTX_STATE);
    }
    return 1;
}

static const luaL_Reg lpb_funcs[] = {
    {"load", lpb_load},        {"loadfile", lpb_loadfile},
    {"encode", lpb_encode},    {"decode", lpb_decode},
    {"clear", lpb_clear},      {"types", lpb_types},
    {"type", lpb_type},        {"fields", lpb_fields},
    {"field", lpb_field},      {"typefmt", lpb_typefmt},
    {"enum", lpb_enum},        {"defaults", lpb_defaults},
    {"hook", lpb_hook},        {"encode_hook", lpb_encode_hook},
    {"option", lpb_option},    {"state", lpb_state},
    {"pack", lpb_pack},        {"unpack", lpb_unpack},
    {"tohex", pb_lua_tohex},   {"fromhex", pb_lua_fromhex},
    {"result", pb_lua_result}, {nullptr, nullptr},
};

/* The module table alone: the context, the classes and every database are made when a script first
 * uses them, so that a state whose scripts never use pb pays for one table. */
extern "C" int luaopen_pb(lua_State *L)
{
    luaL_newlib(L, lpb_funcs);
    return 1;
}
