// pb.encode and pb.decode of one order message (nested items and notes, repeated 64-bit values, two maps,
// a oneof) from a Lua loop, beside libprotobuf's SerializeToString and ParseFromString of the same bytes.
//
// Two baselines, both bare library calls in a C++ loop:
// - DynamicMessage: the descriptor set read at run time, as pb reads it (the like-for-like figure);
// - the classes protoc generates for the same .proto files (the fastest libprotobuf gets).
// And for decode a floor in bare Lua: a deep copy of the decoded table, that is, making the same tables
// and strings without reading any bytes.
// Each side does n operations per turn; the turns alternate (ours, dynamic, generated, ...) and every
// figure is the median over the rounds, in microseconds per message. Our side includes the Lua loop, the
// tables made by decode (and their collection under the engine's collector pacing) and the string made by
// encode; the baselines make a fresh message per parse and a fresh string per serialize.
#include <lua5.3/lauxlib.h>
#include <lua5.3/lualib.h>
#include <stdio.h>
#include <stdlib.h>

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
)";

double now_us()
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Microseconds per operation of fn(n).
double per_op(const std::function<void(int)> &fn, int n)
{
    double t0 = now_us();
    fn(n);
    return (now_us() - t0) / n;
}

void lua_round(lua_State *L, const char *fn, int n)
{
    lua_getglobal(L, fn);
    lua_pushinteger(L, n);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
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

void report(const Row &r)
{
    double o = median(r.ours), d = median(r.dynamic), g = median(r.generated);
    printf("%-7s pb %7.2f us   DynamicMessage %7.2f us (ratio %.2f)   generated %7.2f us (ratio %.2f)", r.what, o, d,
           o / d, g, o / g);
    if (!r.lua.empty())
        printf("   Lua deep copy %7.2f us (ratio %.2f)", median(r.lua), o / median(r.lua));
    printf("\n");
}

}  // namespace

int main(int argc, char **argv)
{
    int n = argc > 1 ? atoi(argv[1]) : 2000;
    int rounds = argc > 2 ? atoi(argv[2]) : 15;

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

    Row enc{"encode", {}, {}, {}, {}}, dec{"decode", {}, {}, {}, {}};
    for (int r = 0; r < rounds; r++) {
        enc.ours.push_back(per_op([&](int k) { lua_round(L, "ENCODE", k); }, n));
        enc.dynamic.push_back(per_op(
            [&](int k) {
                for (int i = 0; i < k; i++) {
                    std::string out;
                    dyn->SerializeToString(&out);
                }
            },
            n));
        enc.generated.push_back(per_op(
            [&](int k) {
                for (int i = 0; i < k; i++) {
                    std::string out;
                    gen.SerializeToString(&out);
                }
            },
            n));
        dec.ours.push_back(per_op([&](int k) { lua_round(L, "DECODE", k); }, n));
        dec.lua.push_back(per_op([&](int k) { lua_round(L, "COPY", k); }, n));
        dec.dynamic.push_back(per_op(
            [&](int k) {
                for (int i = 0; i < k; i++) {
                    std::unique_ptr<gp::Message> m(proto->New());
                    m->ParseFromString(bytes);
                }
            },
            n));
        dec.generated.push_back(per_op(
            [&](int k) {
                for (int i = 0; i < k; i++) {
                    shop::Order m;
                    m.ParseFromString(bytes);
                }
            },
            n));
    }
    printf("order message of %zu bytes, %d operations per turn, median of %d rounds\n", bytes.size(), n, rounds);
    report(enc);
    report(dec);
    lua_close(L);
    return 0;
}
