// libFuzzer target: arbitrary bytes given to pb.decode and pb.unpack of a fixed schema (the test descriptor sets: an
// order with items, maps and 64-bit fields, and messages of every field kind). The first byte picks the
// message type, the second the options; with the default options a decoded table must encode and decode
// back to itself.
#include <string>

#include "fuzz_common.h"

namespace {

// Every input sets all six options, one way or the other, because the state and its options carry
// over from input to input. The type is the first byte modulo the list's eight names: byte 9 gives
// 9 % 8 + 1 = 2, "k3.All". In the flags byte, bit 0 picks the enum form, bits 1-2 the int64 form
// (3 repeats int64_as_number), bits 3-4 the defaults, and bits 5-7 the rest. The round trip is
// checked only when flags is 0, which an input shorter than two bytes also gives.
const char *kProbe = R"lua(
local data = ...
local pb = require "pb"
local types = { "shop.Order", "k3.All", "k3.Maps", "k2.Lists", "k2.Scalars", "k2.Defaults", "common.Stamp",
  "shop.Item.Note" }
local name = types[(data:byte(1) or 0) % #types + 1]
local flags = data:byte(2) or 0
local bytes = data:sub(3)
pb.option(flags & 1 ~= 0 and "enum_as_value" or "enum_as_name")
pb.option(({ "int64_as_number", "int64_as_string", "int64_as_hexstring", "int64_as_number" })[(flags >> 1 & 3) + 1])
pb.option(({ "auto_default_values", "no_default_values", "use_default_values", "use_default_metatable" })[(flags >> 3 & 3) + 1])
pb.option(flags & 32 ~= 0 and "decode_default_array" or "no_decode_default_array")
pb.option(flags & 64 ~= 0 and "decode_default_message" or "no_decode_default_message")
pb.option(flags & 128 ~= 0 and "enable_hooks" or "disable_hooks")

-- Nil, or the path of the first difference. An empty list may come back absent: a list that cannot be
-- packed has no form for "empty" on the wire.
local function differs(a, b, path)
  if a == nil and type(b) == "table" and next(b) == nil or b == nil and type(a) == "table" and next(a) == nil then
    return nil
  end
  if type(a) ~= "table" or type(b) ~= "table" then
    if (a == b or (a ~= a and b ~= b)) and math.type(a) == math.type(b) then return nil end
    return path .. ": " .. tostring(a) .. " became " .. tostring(b)
  end
  for k, v in pairs(a) do
    local d = differs(v, b[k], path .. "." .. tostring(k))
    if d then return d end
  end
  for k, v in pairs(b) do
    if a[k] == nil then return differs(nil, v, path .. "." .. tostring(k)) end
  end
end

local ok, t = pcall(pb.decode, name, bytes)
-- unpack reads the same fields by the same rules: it fails exactly where decode does (no hooks are set)
local unpacked = pcall(pb.unpack, name, bytes)
assert(unpacked == ok, "PROBE: unpack and decode disagree on whether the bytes read")
if not ok then return end
assert(type(t) == "table", "PROBE: decode gave no table")
local done, again = pcall(pb.encode, name, t)
if flags == 0 then
  assert(done, "PROBE: a decoded table does not encode: " .. tostring(again))
  local back = pb.decode(name, again)
  local d = differs(t, back, "t")
  assert(not d, "PROBE: a decoded table does not encode back to itself: " .. tostring(d))
end
)lua";

// One state for the whole run, made in LLVMFuzzerInitialize; every input reuses it and the schema
// loaded into it.
lua_State *g_L;
// Registry reference of the compiled probe.
int g_probe;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_L = pbfuzz::open_state();
    // The chunk's vararg is the directory PB_FUZZ_SETS, which is joined with each descriptor
    // file's name.
    const char *load = "local pb = require 'pb' "
                       "for _, name in ipairs({ 'kinds.pb', 'shop.pb' }) do "
                       "  local f = assert(io.open(... .. '/' .. name, 'rb')) "
                       "  assert(pb.load(f:read('a'))) f:close() end";
    luaL_loadstring(g_L, load);
    lua_pushstring(g_L, PB_FUZZ_SETS);
    // A schema that will not load stops the run before any input, so no input is ever decoded
    // against missing types.
    if (lua_pcall(g_L, 1, 0, 0) != LUA_OK) {
        fprintf(stderr, "schema: %s\n", lua_tostring(g_L, -1));
        abort();
    }
    // Compiled once here; each input then only calls it.
    g_probe = pbfuzz::load_probe(g_L, kProbe);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A Lua error ends this input quietly unless its text carries "PROBE:".
    pbfuzz::run_probe(g_L, g_probe, data, size);
    return 0;
}
