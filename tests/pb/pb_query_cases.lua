-- What pb reports of the loaded types: types, type, fields, field, enum, typefmt and defaults, over
-- descriptor sets protoc compiled from kinds2.proto, kinds3.proto, shop.proto and common.proto.
local pb = require("pb")
local P = dofile(rootpath .. "/pbt.lua")
local T = P.T
local case, is, all = T.case, T.is, T.all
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

-- name, number, type, default text, label, and for oneof members the oneof's name and 1-based index.
case("field", function()
  P.load("kinds.pb", "shop.pb")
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
    { "k3.All", "opt", "opt 39 int32 nil optional _opt 3" },
    { "k3.All", "name", "name 40 string nil optional choice 1" },
    { "k3.All", 41, "num 41 int64 nil optional choice 1" },
    { "k3.All", "msg", "msg 42 .k3.Inner nil optional choice 1" },
    { "k3.All", "m", "m 43 .k3.Mood nil optional choice 1" },
    { "k3.All", "flag", "flag 44 bool nil optional other 2" },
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
    { "shop.Order", "cash", "cash 15 int64 nil optional pay 1" },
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
    is(walk("k3.All"):find("differs"), nil), is(select(2, walk("k3.All"):gsub(" choice 1", "")), 4), is(count, 0))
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

case("typefmt", function()
  local rows = { { "int32", "i" }, { "sint32", "j" }, { "uint32", "u" }, { "fixed32", "x" }, { "sfixed32", "y" },
    { "int64", "I" }, { "sint64", "J" }, { "uint64", "U" }, { "fixed64", "X" }, { "sfixed64", "Y" }, { "bool", "b" },
    { "float", "f" }, { "double", "F" }, { "string", "s" } }
  local checks = {}
  for _, r in ipairs(rows) do
    checks[#checks + 1] = is(r[1] .. "->" .. tostring(pb.typefmt(r[1])), r[1] .. "->" .. r[2])
    checks[#checks + 1] = is(r[2] .. "->" .. tostring(pb.typefmt(r[2])), r[2] .. "->" .. r[1])
  end
  local more = { is(pb.typefmt("bytes"), "s"), is(pb.typefmt("message"), "s"), is(pb.typefmt("enum"), "v"),
    raises("nope", pb.typefmt, "nope"), raises("bad argument #1", pb.typefmt) }
  table.move(more, 1, #more, #checks + 1, checks)
  return all(table.unpack(checks))
end)

-- The explicit defaults of a proto2 message, each as a value of its field's type; a proto3 message's
-- scalars with their zero values.
case("defaults", function()
  P.load("kinds.pb")
  local d = pb.defaults("k2.Defaults")
  local want = { i32 = -7, i64 = math.mininteger, u64 = -1, s32 = 5, f64 = 1 << 40, b = true, fl = 0.125, db = -1.5e300,
    str = "foo", byt = "a\0b", lvl = "MID" }
  local picked = {}
  for k in pairs(want) do picked[k] = d[k] end
  local inner = pb.defaults("k3.Inner")
  local a = pb.defaults("k3.All")
  local scalars = {}
  for _, k in ipairs({ "i32", "i64", "u64", "sf64", "b", "fl", "db", "str", "byt", "mood" }) do scalars[k] = a[k] end
  return all(same(picked, want), is(pb.defaults("k2.Defaults"), d), same(inner, { a = 0, b = "" }),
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
  return all(is(got, mine), same(decoded, { a = 5, b = "x" }), is(fresh ~= mine, true), same(fresh, { a = 0, b = "" }),
    same(pb.decode("k3.Inner", ""), { a = 0, b = "" }))
end)

-- Any name from "*a" on sets the arrays' metatable, any from "*m" on the maps', as lua-protobuf reads
-- them; another name after "*" is a type name.
case("defaults_special_names", function()
  P.load("kinds.pb")
  local bytes = pb.encode("k3.All", { ri32 = { 1 } })
  local maps = pb.encode("k3.Maps", { str = { k = "v" } })
  local rows = {}
  for _, r in ipairs({ { "*a", "ri32" }, { "*arr", "ri32" }, { "*array", "ri32" }, { "*anything", "ri32" },
    { "*m", "str" }, { "*map", "str" }, { "*mapping", "str" } }) do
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

T.run()
