-- pb.option, every option of its table, and the decode and encode hooks, over kinds2.proto and kinds3.proto.
local pb = require("pb")
local P = dofile(rootpath .. "/pbt.lua")
local T = P.T
local case, is, all, show = T.case, T.is, T.all, T.show
local same, raises, hex, unhex = P.same, P.raises, P.hex, P.unhex

local function kinds() P.load("kinds.pb") end

case("enum_as_name_or_value", function()
  kinds()
  local bytes = pb.encode("k3.All", { mood = "SAD", rmood = { "GLAD", 7 }, m = "GLAD" })
  local maps = pb.encode("k3.Maps", { mood = { a = "SAD" } })
  local named = pb.decode("k3.All", bytes)
  pb.option("enum_as_value")
  local valued = pb.decode("k3.All", bytes)
  local mv = pb.decode("k3.Maps", maps).mood.a
  local zero = pb.decode("k3.All", "").mood
  pb.option("enum_as_name")
  local again = pb.decode("k3.All", bytes)
  return all(same({ named.mood, named.rmood, named.m }, { "SAD", { "GLAD", 7 }, "GLAD" }),
    same({ valued.mood, valued.rmood, valued.m, mv, zero }, { 2, { 1, 7 }, 1, 2, 0 }), is(again.mood, "SAD"))
end)

-- 64-bit fields only: with int64_as_string / int64_as_hexstring, values outside [-2^31, 2^32 - 1] come as
-- "#"-prefixed text that encode takes back.
case("int64_as", function()
  kinds()
  local rows = {
    { "int64_as_number", "i64", 1 << 40, 1 << 40 }, { "int64_as_number", "u64", -1, -1 },
    { "int64_as_string", "i64", 5, 5 }, { "int64_as_string", "i64", 4294967295, 4294967295 },
    { "int64_as_string", "i64", 4294967296, "#4294967296" }, { "int64_as_string", "i64", -2147483648, -2147483648 },
    { "int64_as_string", "i64", -2147483649, "#-2147483649" }, { "int64_as_string", "u64", -1, "#18446744073709551615" },
    { "int64_as_string", "sf64", math.mininteger, "#-9223372036854775808" }, { "int64_as_string", "s64", 1 << 40, "#1099511627776" },
    { "int64_as_string", "f64", 1 << 40, "#1099511627776" }, { "int64_as_string", "i32", -1, -1 },
    { "int64_as_string", "ri64", { 1 << 40, 1 }, { "#1099511627776", 1 } },
    { "int64_as_hexstring", "i64", 1 << 40, "#0x10000000000" }, { "int64_as_hexstring", "i64", -(1 << 40), "#-0x10000000000" },
    { "int64_as_hexstring", "u64", -1, "#0xffffffffffffffff" }, { "int64_as_hexstring", "i64", 7, 7 },
  }
  local checks = {}
  for _, r in ipairs(rows) do
    local bytes = pb.encode("k3.All", { [r[2]] = r[3] })
    pb.option(r[1])
    local got = pb.decode("k3.All", bytes)[r[2]]
    local shown = type(got) == "table" and got or type(got) == "string" and got:lower() or got
    local label = r[1] .. " " .. r[2] .. " " .. show(r[3])
    checks[#checks + 1] = { same(shown, r[4], label) }
    checks[#checks + 1] = { hex(pb.encode("k3.All", { [r[2]] = got })) == hex(bytes), label .. ": not encoded back" }
    pb.option("int64_as_number")
  end
  -- map keys too
  pb.option("int64_as_string")
  local keys = pb.decode("k3.Maps", pb.encode("k3.Maps", { i64 = { [1 << 40] = "x" } })).i64
  pb.option("int64_as_number")
  checks[#checks + 1] = { same(keys, { ["#1099511627776"] = "x" }, "map key") }
  return P.rows(checks)
end)

-- Decoding an empty message under each default-value mode.
case("default_value_modes", function()
  kinds()
  local p2 = { i32 = -7, i64 = math.mininteger, u64 = -1, s32 = 5, f64 = 1 << 40, b = true, fl = 0.125, db = -1.5e300,
    str = "foo", byt = "a\0b", lvl = "MID" }
  local function pick(t, keys)
    local out = {}
    for k in pairs(keys) do out[k] = rawget(t, k) end
    return out
  end
  local checks = {}
  local function row(label, ok, d) checks[#checks + 1] = { ok, label .. ": " .. tostring(d) } end
  row("auto proto3", same(pb.decode("k3.Inner", ""), { a = 0, b = "" }))
  row("auto proto2", same(pb.decode("k2.Defaults", ""), {}))
  pb.option("no_default_values")
  row("none proto3", same(pb.decode("k3.Inner", ""), {}))
  row("none proto3 lists", same(pb.decode("k3.All", ""), {}))
  row("none proto2", same(pb.decode("k2.Defaults", ""), {}))
  pb.option("use_default_values")
  row("use proto3", same(pb.decode("k3.Inner", ""), { a = 0, b = "" }))
  row("use proto2", same(pick(pb.decode("k2.Defaults", ""), p2), p2))
  local sent = pb.decode("k2.Defaults", "\8\1")
  row("use proto2, sent wins", same({ sent.i32, sent.str }, { 1, "foo" }))
  pb.option("use_default_metatable")
  local m3, m2 = pb.decode("k3.Inner", ""), pb.decode("k2.Defaults", "\8\1")
  row("metatable proto3", same({ next(m3), m3.a, m3.b, getmetatable(m3) == pb.defaults("k3.Inner") }, { nil, 0, "", true }))
  row("metatable proto2", same({ rawget(m2, "i32"), rawget(m2, "str"), m2.str, m2.lvl, getmetatable(m2) == pb.defaults("k2.Defaults") },
    { 1, nil, "foo", "MID", true }))
  pb.option("auto_default_values")
  row("auto again", same(pb.decode("k3.Inner", ""), { a = 0, b = "" }))
  return P.rows(checks)
end)

-- decode_default_array: lists and maps absent from the wire come as fresh empty tables.
case("decode_default_array", function()
  kinds()
  pb.option("no_default_values")
  local without = pb.decode("k2.Lists", "")
  pb.option("decode_default_array")
  local a, b = pb.decode("k2.Lists", ""), pb.decode("k2.Lists", "")
  pb.option("no_decode_default_array")
  local after = pb.decode("k2.Lists", "")
  return all(same(without, {}), same(a, { i32 = {}, pi32 = {}, ps64 = {}, pf32 = {}, pdb = {}, pbool = {}, lvls = {},
    plvls = {}, strs = {}, subs = {}, named = {}, u64s = {} }), is(a.i32 ~= b.i32, true), same(after, {}))
end)

-- decode_default_message: a singular message field absent from the wire comes as its empty message.
case("decode_default_message", function()
  kinds()
  local before = pb.decode("k3.All", "")
  pb.option("decode_default_message")
  local d3 = pb.decode("k3.All", "")
  local d2 = pb.decode("k2.Scalars", "")
  pb.option("no_decode_default_message")
  local after = pb.decode("k3.All", "")
  return all(is(before.inner, nil), same(d3.inner, { a = 0, b = "" }), is(d3.msg, nil), is(type(d2.sub), "table"),
    is(d2.sub.i32, nil), is(after.inner, nil))
end)

-- decode_default_message fills a proto3 optional message field too (alone in its synthetic oneof); a member
-- of a real oneof stays out.
case("decode_default_message_proto3_optional", function()
  local set = P.descriptor_set([[file { name: "o3.proto" package: "o3" syntax: "proto3"
    message_type { name: "Sub" field { name: "x" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 } }
    message_type { name: "M"
      field { name: "sub" number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".o3.Sub" oneof_index: 0
              proto3_optional: true }
      field { name: "plain" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".o3.Sub" }
      field { name: "c" number: 3 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".o3.Sub" oneof_index: 1 }
      oneof_decl { name: "_sub" } oneof_decl { name: "real" } } }]])
  assert(pb.load(set))
  local function picked(d) return { sub = d.sub, plain = d.plain, c = d.c } end
  local before = picked(pb.decode("o3.M", ""))
  pb.option("decode_default_message")
  local empty = picked(pb.decode("o3.M", ""))
  local given = picked(pb.decode("o3.M", "\10\2\8\1"))
  pb.option("no_decode_default_message")
  return all(same(before, {}), same(empty, { sub = { x = 0 }, plain = { x = 0 } }),
    same(given, { sub = { x = 1 }, plain = { x = 0 } }))
end)

-- encode_default_values: proto3 fields at their zero values are written, an empty packed list as an
-- empty record that decodes back to an empty list (proto2 too).
case("encode_default_values", function()
  kinds()
  P.load("common.pb")
  pb.option("encode_order")
  local t = { i32 = 0, b = false, str = "", mood = "CALM", ri32 = {}, rstr = {} }
  local off = hex(pb.encode("k3.All", t))
  pb.option("encode_default_values")
  local on = hex(pb.encode("k3.All", t))
  local stamp = pb.encode("common.Stamp", { seconds = 1, marks = {} })
  local back = pb.decode("common.Stamp", stamp)
  pb.option("no_encode_default_values")
  return all(is(off, ""), is(on, "0800" .. "5800" .. "7200" .. "800100" .. "aa0100"), is(hex(stamp), "08012a00"),
    same(back.marks, {}), is(hex(pb.encode("k3.All", t)), ""))
end)

-- encode_order: equal tables give equal bytes, however they were built.
case("encode_order", function()
  kinds()
  pb.option("encode_order")
  local keys = {}
  for i = 1, 30 do keys[i] = string.char(96 + i % 26) .. i end
  -- the same entries, inserted in the order given
  local function build(order)
    local t = { str = {}, i32 = {} }
    for _, i in ipairs(order) do
      t.str[keys[i]] = keys[i]:upper()
      t.i32[i * 7 - 20] = keys[i]
    end
    return t
  end
  local forward, backward = {}, {}
  for i = 1, #keys do forward[i], backward[i] = i, #keys + 1 - i end
  local a = pb.encode("k3.Maps", build(forward))
  local b = pb.encode("k3.Maps", build(backward))
  local all1 = pb.encode("k3.All", { str = "s", i32 = 1, rinner = { { a = 1, b = "x" } }, num = 3, db = 1.5 })
  local all2 = pb.encode("k3.All", { db = 1.5, num = 3, rinner = { { b = "x", a = 1 } }, i32 = 1, str = "s" })
  pb.option("no_encode_order")
  local c = pb.decode("k3.Maps", pb.encode("k3.Maps", build(forward)))
  return all(is(hex(a), hex(b)), is(hex(all1), hex(all2)), is(hex(all1):sub(1, 4), "0801"), same(c, pb.decode("k3.Maps", a)))
end)

case("decode_hooks", function()
  kinds()
  local seen = {}
  local function mark(t)
    seen[#seen + 1] = t.a
    t.seen = true
  end
  local bytes = pb.encode("k3.All", { inner = { a = 1 }, rinner = { { a = 2 }, { a = 3 } } })
  local maps = pb.encode("k3.Maps", { msg = { k = { a = 4 } } })
  local r1 = { pb.hook("k3.Inner", mark) }
  local off = pb.decode("k3.All", bytes)
  local seen_off = #seen
  pb.option("enable_hooks")
  local on = pb.decode("k3.All", bytes)
  local m = pb.decode("k3.Maps", maps)
  table.sort(seen)
  local replaced_old = pb.hook("k3.Inner", function(t) return { replaced = t.a } end)
  local replaced = pb.decode("k3.All", bytes)
  pb.hook("k3.All", function(t) t.top = true end)
  local top = pb.decode("k3.All", bytes)
  local failing = function() error("hook failed on purpose") end
  pb.hook("k3.Inner", failing)
  local failed = raises("hook failed on purpose", pb.decode, "k3.All", bytes)
  local removed = pb.hook("k3.Inner", nil)
  local now = pb.hook("k3.Inner")
  pb.option("disable_hooks")
  local disabled = pb.decode("k3.All", bytes)
  return all(is(#r1 <= 1 and r1[1], nil), is(seen_off, 0), is(off.inner.seen, nil), is(table.concat(seen, ","), "1,2,3,4"),
    is(on.inner.seen, true), is(on.rinner[2].seen, true), is(m.msg.k.seen, true), is(replaced_old, mark),
    same(replaced.inner, { replaced = 1 }), same(replaced.rinner, { { replaced = 2 }, { replaced = 3 } }), is(top.top, true),
    failed, is(removed, failing), is(now, nil), is(disabled.top, nil), raises("k3.Nope", pb.hook, "k3.Nope", mark),
    is(pb.decode("k3.Inner", "\8\1").a, 1))
end)

-- A hook set on an enum type makes each decoded value of it, wherever it is (a field, a packed list, a
-- map value), once hooks are on: what it returns replaces the value, nil keeps it.
case("decode_hooks_on_enums", function()
  kinds()
  local calls = {}
  local function mood(v)
    calls[#calls + 1] = tostring(v)
    if v == "SAD" then return "blue" end
  end
  local bytes = pb.encode("k3.All", { mood = "SAD", rmood = { "GLAD", "SAD", 7 }, m = "SAD" })
  local maps = pb.encode("k3.Maps", { mood = { k = "SAD" } })
  pb.hook("k3.Mood", mood)
  local off = pb.decode("k3.All", bytes)
  local calls_off = #calls
  pb.option("enable_hooks")
  local on = pb.decode("k3.All", bytes)
  local m = pb.decode("k3.Maps", maps)
  pb.option("enum_as_value")
  local numbers = pb.decode("k3.All", bytes)
  pb.option("enum_as_name")
  pb.hook("k3.Mood", nil)
  local removed = pb.decode("k3.All", bytes)
  pb.option("disable_hooks")
  return all(is(calls_off, 0), is(off.mood, "SAD"), is(on.mood, "blue"), same(on.rmood, { "GLAD", "blue", 7 }),
    is(on.m, "blue"), is(m.mood.k, "blue"), same({ numbers.mood, numbers.rmood[2] }, { 2, 2 }), is(removed.mood, "SAD"),
    is(table.concat(calls, ","), "SAD,GLAD,SAD,7,SAD,SAD,2,1,2,7,2"))
end)

case("encode_hooks", function()
  kinds()
  local function mood(v) if v == "happy" then return "GLAD" end end
  local function double(t) return { a = (t.a or 0) * 2, b = t.b } end
  local r1 = { pb.encode_hook("k3.Mood", mood) }
  pb.encode_hook("k3.Inner", double)
  local t = { mood = "happy", rmood = { "happy", "SAD" }, inner = { a = 2 }, rinner = { { a = 3 } } }
  local off = { pcall(pb.encode, "k3.All", t) }
  pb.option("enable_enchooks")
  pb.option("encode_order")
  local on = hex(pb.encode("k3.All", t))
  local kept = hex(pb.encode("k3.All", { mood = "SAD" }))
  local mapped = pb.decode("k3.Maps", pb.encode("k3.Maps", { msg = { k = { a = 5 } }, mood = { k = "happy" } }))
  local failing = function() error("encode hook failed on purpose") end
  pb.encode_hook("k3.Inner", failing)
  local failed = raises("encode hook failed on purpose", pb.encode, "k3.All", t)
  local removed = pb.encode_hook("k3.Inner", nil)
  local old_mood = pb.encode_hook("k3.Mood")
  pb.option("disable_enchooks")
  return all(is(#r1 <= 1 and r1[1], nil), is(off[1], false), is(on, "800101" .. "8a01020804" .. "a202020102" .. "aa02020806"),
    is(kept, "800102"), is(mapped.msg.k.a, 10), is(mapped.mood.k, "GLAD"), failed, is(removed, failing),
    is(old_mood, mood), raises("happy", pb.encode, "k3.All", { mood = "happy" }))
end)

case("option_errors", function()
  kinds()
  return all(raises("nope", pb.option, "nope"), raises("bad argument #1", pb.option),
    is(select("#", pb.option("enum_as_name")) <= 1, true), is(pb.decode("k3.Inner", "\8\1").a, 1))
end)

T.run()
