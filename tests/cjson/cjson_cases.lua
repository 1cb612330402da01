-- Cases for the engine's cjson: numbers without a decimal point decode to integers, everything else as
-- Debian's lua-cjson publishes it. Each case runs alone in the engine's unit-test role.
local cjson = require("cjson")
local T = dofile(rootpath .. "/cases.lua")
local case, is, all = T.case, T.is, T.all

local MIN = math.mininteger

-- Lua type and value of one decoded number; the value compared as a string so -0.0 and 0 differ.
local function typed(text)
  local v = cjson.decode(text)
  return (math.type(v) or type(v)) .. " " .. tostring(v)
end

local function err(text, dec)
  local ok, e = pcall(dec or cjson.decode, text)
  if ok then return "decoded" end
  return e
end

case("integer_examples", function()
  local rows = {
    { "12", "integer 12" }, { "-7", "integer -7" }, { "-0", "integer 0" },
    { "1e3", "integer 1000" }, { "1E+3", "integer 1000" },
    { "5e-1", "integer 0" }, { "1e-3", "integer 0" }, { "-5e-1", "integer 0" }, { "-15e-1", "integer -1" },
    { "0x1F", "integer 31" }, { "+5", "integer 5" }, { "007", "integer 7" },
    { "9007199254740993", "integer 9007199254740992" },
    { "9223372036854774784", "integer 9223372036854774784" },
    -- 2^63 and beyond hold no integer; -2^63 is the minimum itself (both doubles, exact).
    { "9223372036854775807", "integer " .. MIN }, { "9223372036854775808", "integer " .. MIN },
    { "9223372036854777856", "integer " .. MIN }, { "-9223372036854775808", "integer " .. MIN },
    { "-9223372036854775809", "integer " .. MIN }, { "-9223372036854777856", "integer " .. MIN },
    { "-9223372036854774784", "integer -9223372036854774784" },
    { "inf", "integer " .. MIN }, { "-Infinity", "integer " .. MIN }, { "nan", "integer " .. MIN },
    { "1e400", "integer " .. MIN }, { "-1e400", "integer " .. MIN },
  }
  local checks = {}
  for _, r in ipairs(rows) do checks[#checks + 1] = is(r[1] .. " -> " .. typed(r[1]), r[1] .. " -> " .. r[2]) end
  return all(table.unpack(checks))
end)

case("float_examples", function()
  local rows = {
    { "2.0", "float 2.0" }, { "2.5e3", "float 2500.0" }, { "0.5", "float 0.5" }, { "-0.0", "float -0.0" },
    { "1.0e400", "float inf" }, { "0x1.8p1", "float 3.0" },
    -- The point as the last character parsed.
    { "1.", "float 1.0" }, { "-3.", "float -3.0" }, { "0.", "float 0.0" },
  }
  local checks = {}
  for _, r in ipairs(rows) do checks[#checks + 1] = is(r[1] .. " -> " .. typed(r[1]), r[1] .. " -> " .. r[2]) end
  return all(table.unpack(checks))
end)

case("array_and_object", function()
  local a = cjson.decode("[1, 1.0, 1e2, -0, 0.5, 7.]")
  local o = cjson.decode('{"a":3,"b":{"c":[4,5.5]}}')
  return all(is(math.type(a[1]), "integer"), is(math.type(a[2]), "float"), is(a[3], 100),
    is(math.type(a[3]), "integer"), is(math.type(a[4]), "integer"), is(a[5], 0.5), is(math.type(a[6]), "float"),
    is(tostring(o.a), "3"), is(string.format("%s", o.b.c[1]), "4"), is(math.type(o.b.c[2]), "float"))
end)

-- An instance made by new has its own settings and the same numbers.
case("new_instance", function()
  local j = cjson.new()
  j.decode_invalid_numbers(false)
  return all(is(math.type(j.decode("[42]")[1]), "integer"), is(math.type(j.decode("4.25")), "float"),
    is(math.type(cjson.decode("0x10")), "integer"))
end)

case("encode_unchanged", function()
  return all(is(cjson.encode(cjson.decode("12")), "12"), is(cjson.encode(cjson.decode("2.0")), "2"),
    is(cjson.encode({ 1, 2.5, -3 }), "[1,2.5,-3]"), is(cjson.encode(cjson.decode("[1e2]")), "[100]"))
end)

-- Published error texts, with an integer token named T_INTEGER.
case("error_texts", function()
  return all(
    is(err("{1:2}"), "Expected object key string but found T_INTEGER at character 2"),
    is(err("{1.5:2}"), "Expected object key string but found T_NUMBER at character 2"),
    is(err("[1 2]"), "Expected comma or array end but found T_INTEGER at character 4"),
    is(err("[1.5 2.5]"), "Expected comma or array end but found T_NUMBER at character 6"),
    is(err("7 8"), "Expected the end but found T_INTEGER at character 3"),
    is(err("[@]"), "Expected value but found invalid token at character 2"),
    is(err("-"), "Expected value but found invalid number at character 1"),
    is(err('{"a" 1}'), "Expected colon but found T_INTEGER at character 6"),
    is(err("[1,]"), "Expected value but found T_ARR_END at character 4"))
end)

-- With invalid numbers off, the texts that only that setting accepts fail as the library publishes it:
-- "invalid number" where the token starts like a number, "invalid token" where it does not.
case("invalid_numbers_off", function()
  cjson.decode_invalid_numbers(false)
  local rows = { { "0x1F", "number" }, { "007", "number" }, { "-Infinity", "number" },
                 { "+5", "token" }, { "inf", "token" }, { "nan", "token" } }
  local checks = {}
  for _, r in ipairs(rows) do
    checks[#checks + 1] = is(r[1] .. ": " .. err(r[1]), r[1] .. ": Expected value but found invalid " .. r[2] .. " at character 1")
  end
  checks[#checks + 1] = is(math.type(cjson.decode("12")), "integer")
  return all(table.unpack(checks))
end)

-- A number parsed but never pushed (the decode failed on it) must not turn a later float into an
-- integer anywhere else in the process.
case("failed_decode_leaves_floats", function()
  pcall(cjson.decode, "{7:1}")
  local a = math.abs(-7.0)
  pcall(cjson.decode, "[1 9]")
  local b = 9.0 + 0
  local c = tonumber("9.0")
  local d = string.unpack("d", string.pack("d", 9.0))
  return all(is(math.type(a), "float"), is(math.type(b), "float"), is(math.type(c), "float"),
    is(math.type(d), "float"), is(math.type(math.sqrt(81)), "float"))
end)
T.run()
