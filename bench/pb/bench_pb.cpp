// pb.encode and pb.decode of one order message (nested items and notes, repeated 64-bit values, two maps,
// a oneof) from a Lua loop, beside libprotobuf's SerializeToString and ParseFromString of the same bytes;
// the same for a message holding one 64 KiB bytes field; pb.load of a small set (shop.proto and its import)
// and of a large one (400 messages, made by the build), first into an empty state and then again over
// itself, beside libprotobuf's DescriptorPool parsing and building the same set (again: into the pool that
// has it, which finds each file identical).
//
// Two baselines, both bare library calls in a C++ loop:
// - DynamicMessage: the descriptor set read at run time, as pb reads it (the like-for-like figure);
// - the classes protoc generates for the same .proto files (the fastest libprotobuf gets).
// And for decode a floor in bare Lua: a deep copy of the decoded table, that is, making the same tables
// and strings without reading any bytes.
// Each side does n operations per turn; the turns alternate (ours, dynamic, generated, ...) and every
// figure is the median over the rounds, in microseconds per operation. Our side includes the Lua loop, the
// tables made by decode (and their collection under the engine's collector pacing) and the string made by
// encode; the baselines make a fresh message per parse and a fresh string per serialize.
#include <lua5.3/lauxlib.h>
#include <lua5.3/lualib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include "bench_util.h"
#include "lcmd_core.h"
#include "shop.pb.h"

extern "C" int luaopen_pb(lua_State *L);

namespace gp = google::protobuf;

namespace {

const char *kSetup = R"(
local pb = require('pb')
local f = assert(io.open(..., 'rb'))
assert(pb.load(f:read('a')))
f:close()
ORDER = { id = 123456789012, delta = -42, mask = 0xdeadbeefcafe, small = -7, flags = 4000000000,
  price = 19.95, ratio = 0.5, paid = true, card = 'visa',
  tags = { alpha = 1, beta = 2, gamma = 3, delta = 4 }, palette = { 'RED', 'GREEN', 'RED' },
  words = { 'x', 'yy', 'zzz' }, items = {}, by_id = {} }
for i = 1, 8 do
  local item = { name = 'item' .. i, count = i, color = 'GREEN', sizes = { i, i * 1000, i * 1e12 // 1 },
    blob = string.rep('b', 16), stamp = { seconds = 1700000000 + i, nanos = i, zone = 'UTC+1', marks = { 1, 2, 3 } },
    notes = { { text = 'note ' .. i, replies = { { text = 'reply' } } } } }
  ORDER.items[i] = item
  if i <= 3 then ORDER.by_id[-i * 1000000007] = { name = 'by id ' .. i, count = -i } end
end
BYTES = pb.encode('shop.Order', ORDER)
function ENCODE(n)
  local encode, order = pb.encode, ORDER
  for _ = 1, n do encode('shop.Order', order) end
end
function DECODE(n)
  local decode, bytes = pb.decode, BYTES
  for _ = 1, n do decode('shop.Order', bytes) end
end
local function copy(t)
  local r = {}
  for k, v in pairs(t) do r[k] = type(v) == 'table' and copy(v) or v end
  return r
end
local DECODED = pb.decode('shop.Order', BYTES)
function COPY(n)
  for _ = 1, n do copy(DECODED) end
end
BLOB = { name = 'blob', blob = string.rep('\171', 65536) }
BLOB_BYTES = pb.encode('shop.Item', BLOB)
function BLOB_ENCODE(n)
  local encode, item = pb.encode, BLOB
  for _ = 1, n do encode('shop.Item', item) end
end
function BLOB_DECODE(n)
  local decode, bytes = pb.decode, BLOB_BYTES
  for _ = 1, n do decode('shop.Item', bytes) end
end
-- Loads into a state of their own, so that the codec rows keep theirs.
SETS = {}
function LOAD_FIRST(n, name)
  local set, saved = SETS[name], pb.state(nil)
  for _ = 1, n do
    pb.clear()
    assert(pb.load(set))
  end
  pb.state(saved)
end
-- The small set over the large one: a clear of one of its types makes each load read it again.
function LOAD_OVER(n)
  local saved = pb.state(STATES.over)
  if not STATES.over then assert(pb.load(SETS.large)) end
  for _ = 1, n do
    pb.clear('shop.Order')
    assert(pb.load(SETS.small))
  end
  STATES.over = pb.state(saved)
end
-- A state per set that has it loaded, for loading it again.
STATES = {}
function LOAD_AGAIN(n, name)
  local set, saved = SETS[name], pb.state(STATES[name])
  if not STATES[name] then assert(pb.load(set)) end
  for _ = 1, n do assert(pb.load(set)) end
  STATES[name] = pb.state(saved)
end
)";

using vb::median;

// Microseconds per operation of fn(n).
double per_op(const std::function<void(int)> &fn, int n)
{
    auto t0 = vb::clk::now();
    fn(n);
    return vb::since<std::micro>(t0) / n;
}

// Calls the global fn(n[, arg]).
void lua_round(lua_State *L, const char *fn, int n, const char *arg = nullptr)
{
    lua_getglobal(L, fn);
    lua_pushinteger(L, n);
    if (arg)
        lua_pushstring(L, arg);
    if (lua_pcall(L, arg ? 2 : 1, 0, 0) != LUA_OK) {
        fprintf(stderr, "%s: %s\n", fn, lua_tostring(L, -1));
        exit(1);
    }
}

std::string slurp(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Row {
    const char *what;
    std::vector<double> ours, dynamic, generated, lua;
};

// One round of an encode row: n encodes by the Lua function fn, beside n serializations of the same message
// as a DynamicMessage and as its generated class.
void encode_round(Row &row, lua_State *L, const char *fn, const gp::Message &dynamic, const gp::Message &generated,
                  int n)
{
    auto serialize = [](const gp::Message &m) {
        return [&m](int k) {
            for (int i = 0; i < k; i++) {
                std::string out;
                m.SerializeToString(&out);
            }
        };
    };
    row.ours.push_back(per_op([&](int k) { lua_round(L, fn, k); }, n));
    row.dynamic.push_back(per_op(serialize(dynamic), n));
    row.generated.push_back(per_op(serialize(generated), n));
}

// One round of a decode row: n decodes by fn, beside n parses of the same bytes into a DynamicMessage made
// from proto and into the generated class Generated.
template <class Generated>
void decode_round(Row &row, lua_State *L, const char *fn, const gp::Message &proto, const std::string &bytes, int n)
{
    row.ours.push_back(per_op([&](int k) { lua_round(L, fn, k); }, n));
    row.dynamic.push_back(per_op(
        [&](int k) {
            for (int i = 0; i < k; i++) {
                std::unique_ptr<gp::Message> m(proto.New());
                m->ParseFromString(bytes);
            }
        },
        n));
    row.generated.push_back(per_op(
        [&](int k) {
            for (int i = 0; i < k; i++) {
                Generated m;
                m.ParseFromString(bytes);
            }
        },
        n));
}

void report(const Row &r)
{
    double o = median(r.ours), d = median(r.dynamic), g = median(r.generated);
    printf("%-13s pb %8.2f us   DynamicMessage %8.2f us (ratio %.2f)   generated %8.2f us (ratio %.2f)", r.what, o, d,
           o / d, g, o / g);
    if (!r.lua.empty())
        printf("   Lua deep copy %7.2f us (ratio %.2f)", median(r.lua), o / median(r.lua));
    printf("\n");
}

// pb.load of one descriptor set beside DescriptorPool: first into an empty state or pool, then again.
// The small set also goes over the large one (after a clear of one of its types, so that it is read).
struct LoadRows {
    const char *what;
    std::string set;
    int n;
    std::vector<double> first, again, pool_first, pool_again, over;
};

// Parses the set and builds every file of it into pool; false when that fails.
bool pool_build(gp::DescriptorPool &pool, const std::string &bytes)
{
    gp::FileDescriptorSet set;
    if (!set.ParseFromString(bytes))
        return false;
    for (const gp::FileDescriptorProto &f : set.file())
        if (!pool.BuildFile(f))
            return false;
    return true;
}

void load_round(lua_State *L, LoadRows &r)
{
    r.first.push_back(per_op([&](int k) { lua_round(L, "LOAD_FIRST", k, r.what); }, r.n));
    r.pool_first.push_back(per_op(
        [&](int k) {
            for (int i = 0; i < k; i++) {
                gp::DescriptorPool pool;
                if (!pool_build(pool, r.set))
                    exit(1);
            }
        },
        r.n));
    r.again.push_back(per_op([&](int k) { lua_round(L, "LOAD_AGAIN", k, r.what); }, r.n));
    if (!strcmp(r.what, "small"))
        r.over.push_back(per_op([&](int k) { lua_round(L, "LOAD_OVER", k); }, r.n));
    gp::DescriptorPool pool;
    if (!pool_build(pool, r.set))
        exit(1);
    r.pool_again.push_back(per_op(
        [&](int k) {
            for (int i = 0; i < k; i++)
                if (!pool_build(pool, r.set))
                    exit(1);
        },
        r.n));
}

void load_report(const LoadRows &r)
{
    double f = median(r.first), pf = median(r.pool_first), a = median(r.again), pa = median(r.pool_again);
    printf("load %-5s first  pb %8.2f us   DescriptorPool %8.2f us (ratio %.2f)\n", r.what, f, pf, f / pf);
    printf("load %-5s again  pb %8.2f us   DescriptorPool %8.2f us (ratio %.2f)\n", r.what, a, pa, a / pa);
    if (!r.over.empty())
        printf("load %-5s over the large set, after a clear of one of its types: pb %8.2f us\n", r.what,
               median(r.over));
}

}  // namespace

int main(int argc, char **argv)
{
    int n = argc > 1 ? atoi(argv[1]) : 2000;
    int rounds = argc > 2 ? atoi(argv[2]) : 15;

    lcmd_heap_policy();  // as the engine's roles that run scripts set it
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    lcmd_gc_pacing(L);
    luaL_requiref(L, "pb", luaopen_pb, 0);
    lua_settop(L, 0);
    if (luaL_loadstring(L, kSetup) != LUA_OK || (lua_pushstring(L, BENCH_PB_SET), lua_pcall(L, 1, 0, 0)) != LUA_OK) {
        fprintf(stderr, "setup: %s\n", lua_tostring(L, -1));
        return 1;
    }
    lua_getglobal(L, "BYTES");
    const std::string bytes(lua_tostring(L, -1), lua_rawlen(L, -1));
    lua_getglobal(L, "BLOB_BYTES");
    const std::string blob_bytes(lua_tostring(L, -1), lua_rawlen(L, -1));
    LoadRows small{"small", slurp(BENCH_PB_SET), std::max(n / 10, 1), {}, {}, {}, {}, {}};
    LoadRows large{"large", slurp(BENCH_PB_BIG), std::max(n / 400, 1), {}, {}, {}, {}, {}};
    lua_getglobal(L, "SETS");
    for (const LoadRows *r : {&small, &large}) {
        lua_pushlstring(L, r->set.data(), r->set.size());
        lua_setfield(L, -2, r->what);
        lua_round(L, "LOAD_AGAIN", 0, r->what);
    }
    lua_pop(L, 1);
    lua_round(L, "LOAD_OVER", 0);
    lua_settop(L, 0);

    gp::FileDescriptorSet set;
    gp::DescriptorPool pool;
    if (!set.ParseFromString(slurp(BENCH_PB_SET)))
        return 1;
    for (const gp::FileDescriptorProto &f : set.file())
        if (!pool.BuildFile(f))
            return 1;
    gp::DynamicMessageFactory factory(&pool);
    const gp::Message *proto = factory.GetPrototype(pool.FindMessageTypeByName("shop.Order"));
    std::unique_ptr<gp::Message> dyn(proto->New());
    shop::Order gen;
    if (!dyn->ParseFromString(bytes) || !gen.ParseFromString(bytes) || gen.items_size() != 8)
        return 1;
    const gp::Message *item_proto = factory.GetPrototype(pool.FindMessageTypeByName("shop.Item"));
    std::unique_ptr<gp::Message> item_dyn(item_proto->New());
    shop::Item item_gen;
    if (!item_dyn->ParseFromString(blob_bytes) || !item_gen.ParseFromString(blob_bytes) ||
        item_gen.blob().size() != 65536)
        return 1;

    Row enc{"encode", {}, {}, {}, {}}, dec{"decode", {}, {}, {}, {}};
    Row benc{"64 KiB encode", {}, {}, {}, {}}, bdec{"64 KiB decode", {}, {}, {}, {}};
    for (int r = 0; r < rounds; r++) {
        encode_round(enc, L, "ENCODE", *dyn, gen, n);
        decode_round<shop::Order>(dec, L, "DECODE", *proto, bytes, n);
        dec.lua.push_back(per_op([&](int k) { lua_round(L, "COPY", k); }, n));
        int nb = std::max(n / 4, 1);
        encode_round(benc, L, "BLOB_ENCODE", *item_dyn, item_gen, nb);
        decode_round<shop::Item>(bdec, L, "BLOB_DECODE", *item_proto, blob_bytes, nb);
        load_round(L, large);
        load_round(L, small);
    }
    printf("order message of %zu bytes, %d operations per turn, median of %d rounds\n", bytes.size(), n, rounds);
    report(enc);
    report(dec);
    report(benc);
    report(bdec);
    printf("descriptor sets: small %zu bytes, large %zu bytes\n", small.set.size(), large.set.size());
    load_report(small);
    load_report(large);
    lua_close(L);
    return 0;
}
