-- Cases for c.kernel, each run alone by the engine's unit-test role.
local K = require("c.kernel")
local T = dofile(rootpath .. "/cases.lua")
local case, is, all, none = T.case, T.is, T.all, T.none

case("stubs_answer_nothing", function()
  return all(none(K.send(1, "x")), none(K.call()), none(K.set_engine({}, 2, 3)))
end)

case("get_engine_new_table", function()
  local a, b = K.get_engine(), K.get_engine("ignored")
  return all(is(type(a), "table"), is(next(a), nil), is(next(b), nil), is(a ~= b, true))
end)

-- read(_, size, _): the size is truncated toward zero; negative, not finite or beyond 32 bits: nothing.
local reads = {
  { "four", { nil, 4, nil }, ("\0"):rep(4) },
  { "zero", { nil, 0, nil }, "" },
  { "float_truncated", { "h", 2.9, "f" }, "\0\0" },
  { "numeric_string", { nil, "3", nil }, "\0\0\0" },
  { "small_negative_float", { nil, -0.5, nil }, "" },
  { "negative", { nil, -1, nil } },
  { "beyond_32_bits", { nil, 2 ^ 31, nil } },
  { "infinite", { nil, math.huge, nil } },
  { "not_a_number", { nil, 0 / 0, nil } },
}
for _, r in ipairs(reads) do
  case("read_" .. r[1], function()
    if r[3] == nil then return none(K.read(r[2][1], r[2][2], r[2][3])) end
    return is(K.read(r[2][1], r[2][2], r[2][3]), r[3])
  end)
end

case("read_wrong_counts", function()
  return all(none(K.read(nil, 4)), none(K.read()), none(K.read(nil, 4, nil, nil)))
end)

case("read_non_numeric_raises", function()
  local ok, err = pcall(K.read, nil, "four", nil)
  return all(is(ok, false), is(tostring(err):find("bad argument #2", 1, true) ~= nil, true))
end)

T.run()
