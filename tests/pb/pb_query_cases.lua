-- What pb reports of the loaded types: types, type, fields, field, enum, typefmt and defaults, over
-- descriptor sets protoc compiled from kinds2.proto, kinds3.proto, shop.proto and common.proto.
local pb = require("pb")
local P = dofile(rootpath .. "/pbt.lua")
local T = P.T
local case, is, all, show = T.case, T.is, T.all, T.show
local same, raises, join = P.same, P.raises, P.jt

-- Rows of { label, got, want }: all hold, or the first that does not is named.
local function table_of(rows)
  local checks = {}
  for _, r in ipairs(rows) do checks[#checks + 1] = is(r[1] .. ": " .. tostring(r[2]), r[1] .. ": " .. tostring(r[3])) end
  return all(table.unpack(checks))
end

case("types", function()
  P.load("kinds.pb", "shop.pb")
  local got = {}
  for name, base, kind in pb.types() do got[#got + 1] = name .. " " .. base .. " " .. kind end
  table.sort(got)
  local want = { ".common.Stamp Stamp message", ".common.Stamp.Kind Kind enum", ".k2.Defaults Defaults message",
    ".k2.Level Level enum", ".k2.Lists Lists message", ".k2.Lists.NamedEntry NamedEntry map",
    ".k2.Scalars Scalars message", ".k3.All All message", ".k3.Inner Inner message", ".k3.Maps Maps message",
    ".k3.Mood Mood enum", ".shop.Color Color enum", ".shop.Item Item message", ".shop.Item.Note Note message",
    ".shop.Order Order message", ".shop.Order.ByIdEntry ByIdEntry map", ".shop.Order.TagsEntry TagsEntry map" }
  for _, k in ipairs({ "I32", "I64", "U32", "U64", "S32", "S64", "F32", "F64", "Sf32", "Sf64", "B", "Str", "Msg",
    "Mood", "Byt", "Dbl" }) do
    want[#want + 1] = ".k3.Maps." .. k .. "Entry " .. k .. "Entry map"
  end
  table.sort(want)
  return is(table.concat(got, "\n"), table.concat(want, "\n"))
end)

-- The iterator goes on from the type its second argument names, and ends at a name that is no type
-- rather than starting over.
case("types_iterator_from_a_name", function()
  P.load("kinds.pb")
  local iter = pb.types()
  local order = {}
  for name in pb.types() do order[#order + 1] = name end
  local from = {}
  for name in iter, nil, order[2] do from[#from + 1] = name end
  return table_of({
    { "from nothing", (iter(nil, nil)), order[1] },
    { "from each name", (iter(nil, order[3])), order[4] },
    { "after the last", select("#", iter(nil, order[#order])), 0 },
    { "a name not loaded", select("#", iter(nil, "not-exists")), 0 },
    { "a name of no type", select("#", pb.types()(nil, ".k3.All.i32")), 0 },
    { "without the leading dot", (iter(nil, order[1]:sub(2))), order[2] },
    { "the rest of the walk", table.concat(from, ","), table.concat(order, ",", 3) },
    { "all of them", #order > 10, true },
  })
end)

case("type", function()
  P.load("kinds.pb", "shop.pb")
  local bare = P.descriptor_set([[file { name: "bare.proto" message_type { name: "Top" nested_type { name: "In" } } }]])
  assert(pb.load(bare))
  return table_of({
    { "full name", join(pb.type(".shop.Order")), ".shop.Order Order message" },
    { "no leading dot", join(pb.type("shop.Order")), ".shop.Order Order message" },
    { "nested enum", join(pb.type("common.Stamp.Kind")), ".common.Stamp.Kind Kind enum" },
    { "nested message", join(pb.type("shop.Item.Note")), ".shop.Item.Note Note message" },
    { "map entry", join(pb.type(".shop.Order.TagsEntry")), ".shop.Order.TagsEntry TagsEntry map" },
    { "no package", join(pb.type("Top")), ".Top Top message" },
    { "no package, dot", join(pb.type(".Top")), ".Top Top message" },
    { "no package, nested", join(pb.type("Top.In")), ".Top.In In message" },
    { "unknown", select("#", pb.type("shop.Nope")), 0 },
    { "basename only", select("#", pb.type("Order")), 0 },
    { "two dots", select("#", pb.type("..shop.Order")), 0 },
    { "package only", select("#", pb.type("shop")), 0 },
    { "empty", select("#", pb.type("")), 0 },
  })
end)

-- name, number, type, default text, label, and for oneof members the oneof's name and index counted from 0.
case("field", function()
  P.load("kinds.pb", "shop.pb", "api.pb")
  local rows = {
    { "k3.All", "i32", "i32 1 int32 nil optional" },
    { ".k3.All", 2, "i64 2 int64 nil optional" },
    { "k3.All", "u64", "u64 4 uint64 nil optional" },
    { "k3.All", "sf64", "sf64 10 sfixed64 nil optional" },
    { "k3.All", "fl", "fl 12 float nil optional" },
    { "k3.All", "byt", "byt 15 bytes nil optional" },
    { "k3.All", "mood", "mood 16 .k3.Mood nil optional" },
    { "k3.All", "inner", "inner 17 .k3.Inner nil optional" },
    { "k3.All", "ri32", "ri32 21 int32 nil packed" },
    { "k3.All", "rmood", "rmood 36 .k3.Mood nil packed" },
    { "k3.All", "rstr", "rstr 34 string nil repeated" },
    { "k3.All", "rbyt", "rbyt 35 bytes nil repeated" },
    { "k3.All", 37, "rinner 37 .k3.Inner nil repeated" },
    { "k3.All", "unpacked", "unpacked 38 int32 nil repeated" },
    { "k3.All", "opt", "opt 39 int32 nil optional _opt 2" },
    { "k3.All", "name", "name 40 string nil optional choice 0" },
    { "k3.All", 41, "num 41 int64 nil optional choice 0" },
    { "k3.All", "msg", "msg 42 .k3.Inner nil optional choice 0" },
    { "k3.All", "m", "m 43 .k3.Mood nil optional choice 0" },
    { "k3.All", "flag", "flag 44 bool nil optional other 1" },
    { "k3.Maps", "i32", "i32 1 .k3.Maps.I32Entry nil repeated" },
    { "k3.Maps.I32Entry", "key", "key 1 int32 nil optional" },
    { "k3.Maps.MsgEntry", 2, "value 2 .k3.Inner nil optional" },
    { "k2.Defaults", "i32", "i32 1 int32 -7 optional" },
    { "k2.Defaults", "i64", "i64 2 int64 -9223372036854775808 optional" },
    { "k2.Defaults", "u64", "u64 3 uint64 18446744073709551615 optional" },
    { "k2.Defaults", "b", "b 6 bool true optional" },
    { "k2.Defaults", "fl", "fl 7 float 0.125 optional" },
    { "k2.Defaults", "str", "str 9 string foo optional" },
    { "k2.Defaults", "lvl", "lvl 11 .k2.Level MID optional" },
    { "k2.Defaults", "first", "first 12 .k2.Level nil optional" },
    { "k2.Defaults", "need", "need 14 int32 nil optional" },
    { "k2.Lists", "i32", "i32 1 int32 nil repeated" },
    { "k2.Lists", "pi32", "pi32 2 int32 nil packed" },
    { "k2.Lists", "plvls", "plvls 8 .k2.Level nil packed" },
    { "k2.Lists", "named", "named 11 .k2.Lists.NamedEntry nil repeated" },
    { "shop.Order", "words", "words 13 string nil repeated" },
    { "shop.Order", "cash", "cash 15 int64 nil optional pay 0" },
    { "api.T", "a", "a 9 int32 nil optional o 0" },
    { "api.T", 10, "b 10 string nil optional o 0" },
    { "common.Stamp", "marks", "marks 5 int32 nil packed" },
  }
  local checks = {}
  for _, r in ipairs(rows) do
    checks[#checks + 1] = { r[1] .. "/" .. tostring(r[2]), join(pb.field(r[1], r[2])), r[3] }
  end
  for _, q in ipairs({ { "k3.All", "nope" }, { "k3.All", 99 }, { "k3.All", 0 }, { "k3.Nope", "i32" }, { "k3.Nope", 1 } }) do
    checks[#checks + 1] = { q[1] .. "/" .. q[2], select("#", pb.field(q[1], q[2])), 0 }
  end
  return table_of(checks)
end)

-- pb.fields walks the fields in declaration order with the values pb.field gives for each.
case("fields", function()
  P.load("kinds.pb", "shop.pb")
  local function walk(t)
    local out = {}
    for name, number, ftype, default, label, oneof, index in pb.fields(t) do
      out[#out + 1] = join(name, number, ftype, default, label, oneof, index)
      local one = join(pb.field(t, name))
      local each = join(name, number, ftype, default, label, oneof, index)
      if each ~= one then out[#out + 1] = "pb.field differs: " .. one end
    end
    return table.concat(out, ",")
  end
  local count = 0
  for _ in pb.fields("k3.Nope") do count = count + 1 end
  return all(
    is(walk("k2.Defaults"), table.concat({ "i32 1 int32 -7 optional", "i64 2 int64 -9223372036854775808 optional",
      "u64 3 uint64 18446744073709551615 optional", "s32 4 sint32 5 optional",
      "f64 5 fixed64 1099511627776 optional", "b 6 bool true optional", "fl 7 float 0.125 optional",
      "db 8 double -1.5e+300 optional", "str 9 string foo optional", "byt 10 bytes a\\000b optional",
      "lvl 11 .k2.Level MID optional", "first 12 .k2.Level nil optional", "plain 13 int32 nil optional",
      "need 14 int32 nil optional", "nodef 15 string nil optional" }, ",")),
    is(walk("shop.Order.TagsEntry"), "key 1 string nil optional,value 2 int32 nil optional"),
    is(walk("shop.Item.Note"), "text 1 string nil optional,replies 2 .shop.Item.Note nil repeated"),
    is(walk("k3.All"):find("differs"), nil), is(select(2, walk("k3.All"):gsub(" choice 0", "")), 4), is(count, 0))
end)

-- Enums answer pb.fields and pb.field as their values: name and number.
case("enum_values_as_fields", function()
  P.load("kinds.pb")
  local got = {}
  for name, number in pb.fields("k2.Level") do got[#got + 1] = name .. "=" .. number end
  return table_of({
    { "fields", table.concat(got, ","), "LOW=1,MID=2,NEG=-3" },
    { "by name", join(pb.field("k2.Level", "NEG")), "NEG -3" },
    { "by number", join(pb.field(".k2.Level", 2)), "MID 2" },
    { "zero", join(pb.field("k3.Mood", 0)), "CALM 0" },
    { "unknown name", select("#", pb.field("k2.Level", "HIGH")), 0 },
    { "unknown number", select("#", pb.field("k2.Level", 7)), 0 },
  })
end)

case("enum", function()
  P.load("kinds.pb")
  return table_of({
    { "name", pb.enum("k2.Level", "MID"), 2 },
    { "subtype", math.type(pb.enum("k2.Level", "MID")), "integer" },
    { "negative name", pb.enum(".k2.Level", "NEG"), -3 },
    { "number", pb.enum("k2.Level", 2), "MID" },
    { "negative number", pb.enum("k2.Level", -3), "NEG" },
    { "zero", pb.enum("k3.Mood", 0), "CALM" },
    { "integral float", pb.enum("k3.Mood", 1.0), "GLAD" },
    { "unknown name", pb.enum("k3.Mood", "NOPE"), nil },
    { "unknown number", pb.enum("k3.Mood", 9), nil },
    { "unknown type", select("#", pb.enum("k3.Nope", 1)), 0 },
    { "a message is no enum", pb.enum("k3.Inner", "a"), nil },
  })
end)

-- A type name gives its format letter and wire type, a letter its type name and descriptor type number;
-- anything else "!" and a number, as lua-protobuf answers.
case("typefmt", function()
  -- { type, letter, wire type, type number }
  local rows = { { "int32", "i", 0, 5 }, { "sint32", "j", 0, 17 }, { "uint32", "u", 0, 13 }, { "fixed32", "x", 5, 7 },
    { "sfixed32", "y", 5, 15 }, { "int64", "I", 0, 3 }, { "sint64", "J", 0, 18 }, { "uint64", "U", 0, 4 },
    { "fixed64", "X", 1, 6 }, { "sfixed64", "Y", 1, 16 }, { "bool", "b", 0, 8 }, { "float", "f", 5, 2 },
    { "double", "F", 1, 1 }, { "string", "t", 2, 9 }, { "bytes", "s", 2, 12 }, { "enum", "v", 0, 14 } }
  local checks = {}
  for _, r in ipairs(rows) do
    checks[#checks + 1] = { r[1], join(pb.typefmt(r[1])), r[2] .. " " .. r[3] }
    checks[#checks + 1] = { r[2], join(pb.typefmt(r[2])), r[1] .. " " .. r[4] }
  end
  for _, r in ipairs({ { "message", "s 2" }, { "nope", "! 11" }, { "group", "! 11" }, { "z", "! -1" }, { "", "! 11" } }) do
    checks[#checks + 1] = { show(r[1]), join(pb.typefmt(r[1])), r[2] }
  end
  checks[#checks + 1] = { "no argument", raises("bad argument #1", pb.typefmt), true }
  return table_of(checks)
end)

-- The explicit defaults of a proto2 message, each as a value of its field's type; a proto3 message's
-- scalars with their zero values. A defaults table is its own __index, ready to serve as a metatable.
case("defaults", function()
  P.load("kinds.pb", "api.pb")
  local d = pb.defaults("k2.Defaults")
  local want = { i32 = -7, i64 = math.mininteger, u64 = -1, s32 = 5, f64 = 1 << 40, b = true, fl = 0.125, db = -1.5e300,
    str = "foo", byt = "a\0b", lvl = "MID" }
  local picked = {}
  for k in pairs(want) do picked[k] = d[k] end
  local inner = pb.defaults("k3.Inner")
  local a = pb.defaults("k3.All")
  local scalars = {}
  for _, k in ipairs({ "i32", "i64", "u64", "sf64", "b", "fl", "db", "str", "byt", "mood" }) do scalars[k] = a[k] end
  local t = pb.defaults("api.T")
  return all(same(picked, want), is(pb.defaults("k2.Defaults"), d), same(inner, { __index = inner, a = 0, b = "" }),
    same(t, { __index = t, c = "GREEN", d = 1.5, i32 = 7, s = "hi" }), is(rawget(d, "__index"), d),
    same(scalars, { i32 = 0, i64 = 0, u64 = 0, sf64 = 0, b = false, fl = 0.0, db = 0.0, str = "", byt = "", mood = "CALM" }),
    is(a.name, nil), is(a.num, nil), is(a.opt, nil), is(a.inner, nil), is(a.flag, nil),
    raises("k3.Nope", pb.defaults, "k3.Nope"))
end)

-- A defaults table can be set and dropped: decoding with default values copies from the table in force.
case("defaults_set_and_clear", function()
  P.load("kinds.pb")
  local mine = { a = 5 }
  pb.defaults("k3.Inner", mine)
  local got = pb.defaults("k3.Inner")
  local decoded = pb.decode("k3.Inner", "\18\1x")
  pb.defaults("k3.Inner", nil)
  local fresh = pb.defaults("k3.Inner")
  return all(is(got, mine), same(decoded, { a = 5, b = "x" }), is(fresh ~= mine, true),
    same(fresh, { __index = fresh, a = 0, b = "" }),
    same(pb.decode("k3.Inner", ""), { a = 0, b = "" }))
end)

-- Any name from "*a" or "*A" on sets the arrays' metatable, any from "*m" or "*M" on the maps', as
-- lua-protobuf reads them; another name after "*" is a type name.
case("defaults_special_names", function()
  P.load("kinds.pb")
  local bytes = pb.encode("k3.All", { ri32 = { 1 } })
  local maps = pb.encode("k3.Maps", { str = { k = "v" } })
  local rows = {}
  for _, r in ipairs({ { "*a", "ri32" }, { "*arr", "ri32" }, { "*array", "ri32" }, { "*anything", "ri32" },
    { "*m", "str" }, { "*map", "str" }, { "*mapping", "str" }, { "*A", "ri32" }, { "*Array", "ri32" }, { "*M", "str" },
    { "*Map", "str" } }) do
    local mt = {}
    pb.defaults(r[1], mt)
    local d = r[2] == "str" and pb.decode("k3.Maps", maps) or pb.decode("k3.All", bytes)
    rows[#rows + 1] = { r[1], getmetatable(d[r[2]]) == mt and pb.defaults(r[1]) == mt, true }
    pb.defaults(r[1], nil)
    rows[#rows + 1] = { r[1] .. " dropped", getmetatable(pb.decode("k3.All", bytes).ri32), nil }
  end
  rows[#rows + 1] = { "*x", select(2, pcall(pb.defaults, "*x", {})):find("'*x'", 1, true) ~= nil, true }
  rows[#rows + 1] = { "*", select(2, pcall(pb.defaults, "*")):find("'*'", 1, true) ~= nil, true }
  return table_of(rows)
end)

-- pb.defaults("*map"/"*array", mt) puts mt on every decoded map / repeated table, whatever the
-- default-value option; nil takes it away.
case("defaults_map_array_metatables", function()
  P.load("kinds.pb")
  local mm, am = { kind = "map" }, { kind = "array" }
  pb.defaults("*map", mm)
  pb.defaults("*array", am)
  local bytes = pb.encode("k3.All", { rstr = { "a" }, rinner = { { a = 1 } }, ri32 = { 1 } })
  local maps = pb.encode("k3.Maps", { str = { k = "v" } })
  local d = pb.decode("k3.All", bytes)
  local m = pb.decode("k3.Maps", maps)
  pb.option("no_default_values")
  local d2 = pb.decode("k3.All", bytes)
  pb.option("auto_default_values")
  pb.defaults("*map", nil)
  pb.defaults("*array", nil)
  local d3 = pb.decode("k3.All", bytes)
  local m3 = pb.decode("k3.Maps", maps)
  return all(is(getmetatable(d.rstr), am), is(getmetatable(d.rinner), am), is(getmetatable(d.ri32), am),
    is(getmetatable(m.str), mm), is(getmetatable(d), nil), is(getmetatable(d.rinner[1]), nil),
    is(getmetatable(d2.rstr), am), is(getmetatable(d3.rstr), nil), is(getmetatable(m3.str), nil))
end)

-- The metatables of decoded maps and arrays step by step: asked for when there is none, one is made (its
-- own __index) and switched on; set to nil it is switched off and handed back; set to a table it is
-- replaced. Empty containers that decode adds get it too; fields of a table given to decode keep theirs.
case("map_array_metatable_steps", function()
  P.load("kinds.pb")
  local maps = pb.encode("k3.Maps", { str = { k = "v" } })
  local lists = pb.encode("k3.All", { ri32 = { 1 } })
  local function map_mt() return getmetatable(pb.decode("k3.Maps", maps).str) end
  local function array_mt() return getmetatable(pb.decode("k3.All", lists).ri32) end
  local rows = {}
  local function row(label, got, want) rows[#rows + 1] = { label, got, want } end
  row("off at the start", tostring(map_mt()), "nil")
  local mt = pb.defaults("*map")
  row("made when asked for", type(mt), "table")
  row("made as its own __index", rawequal(rawget(mt, "__index"), mt), true)
  row("made with nothing else", next(mt, next(mt)), nil)
  row("switched on", map_mt() == mt, true)
  row("asked for again", pb.defaults("*map") == mt, true)
  row("arrays left alone", tostring(array_mt()), "nil")
  row("off: set returns nil", tostring(pb.defaults("*array", nil)), "nil")
  local am = {}
  row("set when off returns nil", tostring(pb.defaults("*array", am)), "nil")
  row("set", array_mt() == am, true)
  row("an empty proto3 list decode adds", getmetatable(pb.decode("k3.All", "").rstr) == am, true)
  row("an empty proto3 map decode adds", getmetatable(pb.decode("k3.Maps", "").i32) == mt, true)
  pb.option("decode_default_array")
  local lists2 = pb.decode("k2.Lists", "")
  pb.option("no_decode_default_array")
  row("decode_default_array: array", getmetatable(lists2.i32) == am, true)
  row("decode_default_array: map", getmetatable(lists2.named) == mt, true)
  local own_list, own_map, own_mt = {}, {}, {}
  setmetatable(own_list, own_mt)
  setmetatable(own_map, own_mt)
  local into = pb.decode("k3.All", lists, { ri32 = own_list })
  local into_map = pb.decode("k3.Maps", maps, { str = own_map })
  row("decode into: the list kept", rawequal(into.ri32, own_list) and into.ri32[1], 1)
  row("decode into: its metatable kept", getmetatable(into.ri32) == own_mt, true)
  row("decode into: the map kept", rawequal(into_map.str, own_map) and into_map.str.k, "v")
  row("decode into: the map's metatable kept", getmetatable(into_map.str) == own_mt, true)
  row("decode into: added lists get it", getmetatable(into.rstr) == am, true)
  local other = {}
  row("replaced: the previous returned", pb.defaults("*map", other) == mt, true)
  row("replaced", map_mt() == other, true)
  row("off: the previous returned", pb.defaults("*map", nil) == other, true)
  row("off", tostring(map_mt()), "nil")
  row("off again returns nil", tostring(pb.defaults("*map", nil)), "nil")
  local again = pb.defaults("*M")
  row("made afresh", again ~= mt and again ~= other and rawget(again, "__index") == again, true)
  row("on again", map_mt() == again, true)
  return table_of(rows)
end)

T.run()
