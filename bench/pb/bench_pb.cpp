// pb.decode then pb.encode of one order message from a Lua loop, beside the bare library: the same
// descriptor set in a DescriptorPool, a DynamicMessage parsed from and serialized to the same bytes.
// The two loops alternate; each figure is the median over the rounds, in microseconds per message.
#include <dlfcn.h>
#include <lua5.3/lauxlib.h>
#include <lua5.3/lualib.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

extern "C" int luaopen_pb(lua_State *L);

namespace gp = google::protobuf;

static const char *kSetup =
    "local pb = require('pb')\n"
    "local f = assert(io.open(..., 'rb'))\n"
    "assert(pb.load(f:read('a')))\n"
    "f:close()\n"
    "local order = { id = 123456789, delta = -42, price = 19.95, paid = true, card = 'visa',\n"
    "  tags = { a = 1, b = 2, c = 3 }, palette = { 'RED', 'GREEN', 'RED' }, words = { 'x', 'yy', 'zzz' },\n"
    "  items = {} }\n"
    "for i = 1, 8 do\n"
    "  order.items[i] = { name = 'item' .. i, count = i, color = 'GREEN', sizes = { i, i * 1000, i * 1e9 // 1 },\n"
    "    stamp = { seconds = 1700000000 + i, nanos = i }, notes = { { text = 'note', replies = { { text = 'r' } } } } "
    "}\n"
    "end\n"
    "BYTES = pb.encode('shop.Order', order)\n"
    "function ROUND(n)\n"
    "  local b = BYTES\n"
    "  for _ = 1, n do b = pb.encode('shop.Order', pb.decode('shop.Order', b)) end\n"
    "  assert(#b == #BYTES)\n"
    "end\n";

static double now_us()
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int main(int argc, char **argv)
{
    int n = argc > 1 ? atoi(argv[1]) : 2000;
    int rounds = argc > 2 ? atoi(argv[2]) : 15;

    // The engine finds its pb plugin beside itself; this program lives elsewhere, so it loads it first.
    if (!dlopen(BENCH_PB_PLUGIN, RTLD_NOW | RTLD_LOCAL)) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    luaL_requiref(L, "pb", luaopen_pb, 0);
    lua_settop(L, 0);
    if (luaL_loadstring(L, kSetup) != LUA_OK || (lua_pushstring(L, BENCH_PB_SET), lua_pcall(L, 1, 0, 0)) != LUA_OK) {
        fprintf(stderr, "setup: %s\n", lua_tostring(L, -1));
        lua_close(L);
        return 1;
    }
    lua_getglobal(L, "BYTES");
    std::string bytes(lua_tostring(L, -1), lua_rawlen(L, -1));
    lua_settop(L, 0);

    std::ifstream in(BENCH_PB_SET, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    gp::FileDescriptorSet set;
    gp::DescriptorPool pool;
    if (!set.ParseFromString(ss.str()))
        return 1;
    for (const gp::FileDescriptorProto &f : set.file())
        if (!pool.BuildFile(f))
            return 1;
    gp::DynamicMessageFactory factory(&pool);
    const gp::Message *proto = factory.GetPrototype(pool.FindMessageTypeByName("shop.Order"));

    std::vector<double> ours, bare;
    for (int r = 0; r < rounds; r++) {
        double t0 = now_us();
        lua_getglobal(L, "ROUND");
        lua_pushinteger(L, n);
        if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
            fprintf(stderr, "round: %s\n", lua_tostring(L, -1));
            return 1;
        }
        ours.push_back((now_us() - t0) / n);

        t0 = now_us();
        std::string b = bytes;
        for (int i = 0; i < n; i++) {
            std::unique_ptr<gp::Message> m(proto->New());
            if (!m->ParseFromString(b))
                return 1;
            b.clear();
            m->SerializeToString(&b);
        }
        if (b.size() != bytes.size())
            return 1;
        bare.push_back((now_us() - t0) / n);
    }
    printf("message of %zu bytes, %d decode+encode per round, %d rounds (median us per message)\n", bytes.size(), n,
           rounds);
    printf("pb.decode + pb.encode from Lua (tables in and out): %8.2f us\n", median(ours));
    printf("bare libprotobuf parse + serialize (DynamicMessage): %8.2f us\n", median(bare));
    printf("ratio: %.2f\n", median(ours) / median(bare));
    lua_close(L);
    return 0;
}
