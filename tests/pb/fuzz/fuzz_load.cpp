// libFuzzer target: arbitrary bytes given to pb.load as a descriptor set, then every query on whatever
// types that left, an encode and a decode of each, and clears; in a fresh Lua state per input.
#include "fuzz_common.h"

namespace {

// Options come from the input's length: length 22 gives 22 % 3 = 1 (use_default_metatable) and 22
// % 7 = 1 (int64_as_string), while 22 % 5, 22 % 2 and 22 % 11 add nothing. A successful load must
// report the position one past the last byte. At most 300 types are probed. Each field gets a
// sample for its type, 0 for an enum, or {} for a message, and a two-element list when it is not
// optional.
const char *kProbe = R"lua(
local data = ...
local pb = require "pb"
-- a few options, chosen by the input's length
local n = #data
if n % 3 == 1 then pb.option("use_default_metatable") elseif n % 3 == 2 then pb.option("no_default_values") end
if n % 5 == 1 then pb.option("enum_as_value") end
if n % 7 == 1 then pb.option("int64_as_string") end
if n % 2 == 1 then pb.option("encode_default_values") pb.option("decode_default_message") end
if n % 11 == 1 then pb.option("decode_default_array") pb.option("encode_order") end

local ok, pos = pb.load(data)
assert(type(ok) == "boolean" and math.type(pos) == "integer", "PROBE: load results")
assert(not ok or pos == #data + 1, "PROBE: load position")
pb.load(data) -- every type defined again
local samples = { int32 = -1, int64 = math.mininteger, uint32 = 4294967295, uint64 = -1, sint32 = -2, sint64 = 3,
  fixed32 = 7, fixed64 = -1, sfixed32 = -5, sfixed64 = math.maxinteger, bool = true, float = 1.5, double = -0.25,
  string = "s", bytes = "\0\255" }
local count = 0
for name, base, kind in pb.types() do
  count = count + 1
  if count > 300 then break end
  assert(pb.type(name) == name, "PROBE: a listed type is not found by its name")
  if kind == "enum" then
    for vname, number in pb.fields(name) do
      pb.field(name, vname)
      pb.field(name, number)
      pb.enum(name, vname)
      pb.enum(name, number)
    end
  else
    local value = {}
    for fname, number, ftype, default, label in pb.fields(name) do
      pb.field(name, fname)
      pb.field(name, number)
      pcall(pb.typefmt, ftype)
      local v = samples[ftype]
      if v == nil then
        local _, _, k = pb.type(ftype)
        v = k == "enum" and 0 or k and {} or nil
      end
      if label ~= "optional" and v ~= nil then v = { v, v } end
      value[fname] = v
    end
    pcall(pb.defaults, name)
    local done, bytes = pcall(pb.encode, name, value)
    if done then
      pcall(pb.decode, name, bytes)
      pcall(pb.unpack, name, bytes)
    end
    pcall(pb.pack, name, 1, "s", {}, value)
    pcall(pb.encode, name, {})
    pcall(pb.decode, name)
    pcall(pb.decode, name, data:sub(1, 200))
  end
end
-- clears: a field, a type, everything; the types left still answer
for name in pb.types() do
  local f = pb.fields(name)()
  if f then pb.clear(name, f) end
  pb.clear(name)
  break
end
for name in pb.types() do pcall(pb.encode, name, {}) end
pb.clear()
)lua";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A fresh state for each input, closed at its end, so types and options from one input never
    // reach the next.
    lua_State *L = pbfuzz::open_state();
    int probe = pbfuzz::load_probe(L, kProbe);
    pbfuzz::run_probe(L, probe, data, size);
    lua_close(L);
    return 0;
}
