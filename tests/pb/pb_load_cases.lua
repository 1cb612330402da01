-- pb's type database: load, loadfile, clear and state, each case in a fresh engine. Descriptor sets come from
-- protoc: built from the .proto files here, or encoded from the text of a FileDescriptorSet where a set must
-- be one that protoc would not write from a .proto file (no file name, bad map entries, odd defaults).
local pb = require("pb")
local P = dofile(rootpath .. "/pbt.lua")
local T = P.T
local case, is, all, show = T.case, T.is, T.all, T.show
local same, raises, hex, join = P.same, P.raises, P.hex, P.join

-- Every type as "name basename kind", sorted.
local function types()
  local got = {}
  for name, base, kind in pb.types() do got[#got + 1] = name .. " " .. base .. " " .. kind end
  table.sort(got)
  return table.concat(got, ",")
end

local function field_names(typename)
  local got = {}
  for _, f in ipairs(P.fields(typename)) do got[#got + 1] = f.name .. "=" .. f.number .. ":" .. f.type end
  return table.concat(got, ",")
end

-- A FileDescriptorProto's text holding one message of int32/string fields: fields is "a=1,b:string=2".
local function file_text(name, package, messages)
  local parts = { "file {" }
  if name then parts[#parts + 1] = string.format("name: %q", name) end
  if package then parts[#parts + 1] = string.format("package: %q", package) end
  for mname, fields in pairs(messages) do
    parts[#parts + 1] = string.format("message_type { name: %q", mname)
    for fname, ftype, number in fields:gmatch("(%w+):?(%a*)=(%d+)") do
      parts[#parts + 1] = string.format("field { name: %q number: %s label: LABEL_OPTIONAL type: TYPE_%s }", fname,
        number, ftype == "" and "INT32" or ftype:upper())
    end
    parts[#parts + 1] = "}"
  end
  parts[#parts + 1] = "}"
  return table.concat(parts, "\n")
end

-- The submodules of the library are not part of this module.
case("no_submodules", function()
  local sub = {}
  for _, n in ipairs({ "pb.slice", "pb.buffer", "pb.conv", "pb.io", "pb.unsafe" }) do
    if pcall(require, n) then sub[#sub + 1] = n end
  end
  return is(table.concat(sub, ","), "")
end)

case("load_results", function()
  local shop = P.slurp("shop.pb")
  local rows = {
    { "whole set", shop, true, #shop + 1 },
    { "empty set", "", true, 1 },
    { "cut in a file", shop:sub(1, 20), false },
    { "cut in a length", shop:sub(1, 1), false },
    { "bad varint", "\10\255\255\255\255\255\255\255\255\255\255", false },
    { "wrong wire type", "\13\0\0\0\0", false },
    { "end group", "\12", false },
    -- the 1-based position of the byte where reading failed: here the length that runs past the end
    { "length past the end", "\10\5abc", false, 2 },
    { "tag cut", "\10\0\128", false, 3 },
    -- an unknown field of the set (number 2): a fixed64 one byte short, groups nested 64 deep, then deeper
    { "unknown fixed64 one byte short", "\17" .. ("\1"):rep(7), false },
    { "unknown fixed32 one byte short", "\21" .. ("\1"):rep(3), false },
    { "unknown groups 64 deep", ("\19"):rep(64) .. ("\20"):rep(64) .. shop, true, 129 + #shop },
    { "unknown groups 65 deep", ("\19"):rep(65) .. ("\20"):rep(65) .. shop, false },
    { "unknown groups far deeper", ("\19"):rep(100000), false },
  }
  local checks = {}
  for _, r in ipairs(rows) do
    local ok, pos = pb.load(r[2])
    local pos_ok = r[4] and pos == r[4] or (r[4] == nil and math.type(pos) == "integer" and pos >= 1 and pos <= #r[2] + 1)
    checks[#checks + 1] = is(r[1] .. ": " .. tostring(ok) .. " " .. tostring(pos_ok), r[1] .. ": " .. tostring(r[3]) .. " true")
  end
  checks[#checks + 1] = raises("bad argument #1", pb.load)
  checks[#checks + 1] = raises("bad argument #1", pb.load, {})
  return all(table.unpack(checks))
end)

-- A failed load changes nothing: neither a set cut inside its second file, nor one whose first file
-- redefines a type already loaded.
case("failed_load_changes_nothing", function()
  P.load("shop.pb", "merge_v1.pb")
  local before = types()
  local kinds = P.slurp("kinds.pb")
  local v2 = P.slurp("merge_v2.pb")
  local bytes = hex(pb.encode("mg.A", { x = 5, y = "s" }))
  local checks = {}
  for i, bad in ipairs({ kinds:sub(1, -3), v2:sub(1, -2), v2 .. "\255" }) do
    checks[#checks + 1] = is(i .. " " .. tostring((pb.load(bad))), i .. " false")
  end
  return all(checks[1], checks[2], checks[3], is(types(), before), is(field_names("mg.A"), "x=1:int32,y=2:string"),
    is(hex(pb.encode("mg.A", { x = 5, y = "s" })), bytes), is(pb.enum("mg.E", "E1"), 1))
end)

-- A type defined again replaces that type alone, whether its file has the same name or another one;
-- types the new set does not define stay, and fields of theirs that name a replaced type see the new one.
case("merge_by_type", function()
  P.load("merge_v1.pb")
  -- y, field 2, is unknown to the new A: skipped when these bytes are decoded
  local old = pb.encode("mg.B", { a = { y = "s" } })
  P.load("merge_v2.pb")
  return all(is(types(), ".mg.A A message,.mg.B B message,.mg.E E enum"),
    is(field_names("mg.A"), "x=1:string,z=3:int64"), is(field_names("mg.B"), "a=1:.mg.A"),
    is(pb.enum("mg.E", "E2"), 2), is(pb.enum("mg.E", "E1"), nil),
    is(hex(pb.encode("mg.B", { a = { x = "s", z = 5 } })), "0a050a01731805"),
    same(pb.decode("mg.B", old), { a = { x = "", z = 0 } }))
end)

-- Sets without a file name (what a text compiler makes of a schema given as text): each adds its types.
case("sets_without_file_name", function()
  local first = P.descriptor_set(file_text(nil, "nn", { P = "a=1" }))
  local second = P.descriptor_set(file_text(nil, "nn", { Q = "b:string=1" }))
  local again = P.descriptor_set(file_text(nil, "nn", { P = "c:string=2" }))
  local bare = P.descriptor_set(file_text(nil, nil, { R = "d=4" }))
  local r = {}
  for i, set in ipairs({ first, second }) do r[i] = join(pb.load(set)) end
  local both = types()
  local qbytes = hex(pb.encode("nn.Q", { b = "x" }))
  r[3] = join(pb.load(again))
  r[4] = join(pb.load(bare))
  return all(is(r[1], "true " .. (#first + 1)), is(r[2], "true " .. (#second + 1)), is(r[3], "true " .. (#again + 1)),
    is(r[4], "true " .. (#bare + 1)), is(both, ".nn.P P message,.nn.Q Q message"), is(qbytes, "0a0178"),
    is(field_names("nn.P"), "c=2:string"), is(hex(pb.encode("nn.Q", { b = "x" })), "0a0178"),
    is(join(pb.type("R")), ".R R message"), is(join(pb.type(".R")), ".R R message"),
    is(hex(pb.encode("R", { d = 1 })), "2001"), is(types(), ".R R message,.nn.P P message,.nn.Q Q message"))
end)

-- A file whose import is not loaded: its own types work, a field of a type from the import is an empty
-- message on both sides (the type is named but not defined yet); the imported types work once loaded later.
case("import_not_loaded", function()
  local only = P.slurp("shop_only.pb")
  local ok, pos = pb.load(only)
  local text = 'id: 1 items { name: "x" count: 2 color: GREEN } tags { key: "k" value: 3 } card: "v"'
  local t = { id = 1, items = { { name = "x", count = 2, color = "GREEN" } }, tags = { k = 3 }, card = "v" }
  local want = P.encode_text("shop.proto", "shop.Order", text)
  local got = pb.encode("shop.Order", t)
  local back = pb.decode("shop.Order", want)
  -- a field of a type not loaded yet: an empty message, whatever the table or the bytes hold
  local early = hex(pb.encode("shop.Item", { name = "x", stamp = { seconds = 1 } }))
  local early_back = pb.decode("shop.Item", "\50\2\8\1").stamp
  P.load("common.pb")
  local item = { stamp = { seconds = 1, kind = "MONO" } }
  return all(is(ok, true), is(pos, #only + 1), is(hex(got), hex(want)), is(back.items[1].name, "x"), is(back.card, "v"),
    is(early, "0a01783200"), same(early_back, {}),
    is(hex(pb.encode("shop.Item", item)), hex(P.encode_text("shop.proto", "shop.Item", "stamp { seconds: 1 kind: MONO }"))),
    same(pb.decode("shop.Item", pb.encode("shop.Item", item)).stamp, item.stamp))
end)

-- A message type named by a field but not loaded yet is an empty message: written as tag and length 0,
-- read by skipping what its bytes hold; once loaded, the same bytes give its fields; cleared, the field is
-- left out again.
case("type_not_loaded_yet", function()
  P.load("depend2.pb")
  local bytes = P.unhex("0a02 0801 1002")
  local t = { dep1 = { id = 1 }, other = 2 }
  local steps = {}
  local function step(label)
    local ok, enc = pcall(pb.encode, "Depend2Msg", t)
    local okd, dec = pcall(pb.decode, "Depend2Msg", bytes)
    local unpacked = { pcall(pb.unpack, "Depend2Msg", bytes) }
    steps[#steps + 1] = { label, ok and hex(enc) or tostring(enc), okd and dec or tostring(dec), unpacked }
  end
  step("depend1 not loaded")
  local absent = { pb.type("Depend1Msg") }
  P.load("depend1.pb")
  step("depend1 loaded")
  pb.clear("Depend1Msg")
  step("depend1 cleared")
  local want = {
    { "0a001002", { dep1 = {}, other = 2 }, { true, {}, 2 } },
    { "0a0208011002", { dep1 = { id = 1 }, other = 2 }, { true, { id = 1 }, 2 } },
    { "1002", { other = 2 }, { true, nil, 2 } },
  }
  local checks = { { #absent == 0, "Depend1Msg is no type before its file" } }
  for i, s in ipairs(steps) do
    checks[#checks + 1] = { s[2] == want[i][1], s[1] .. ": encoded " .. s[2] .. " want " .. want[i][1] }
    checks[#checks + 1] = { same(s[3], want[i][2], s[1] .. ": decoded") }
    checks[#checks + 1] = { same(s[4], want[i][3], s[1] .. ": unpacked") }
  end
  checks[#checks + 1] = { P.decode_text("depend2.proto", "Depend2Msg", P.unhex(steps[1][2])) == "dep1 {\n}\nother: 2\n",
    "protoc reads the empty message" }
  return P.rows(checks)
end)

-- One type in two files: the later definition wins, in separate sets and within one set.
case("type_in_two_files", function()
  P.load("shop.pb")
  local clash = P.slurp("clash.pb")
  local r1 = join(pb.load(clash))
  local color = { pb.enum("shop.Color", "BLACK"), pb.enum("shop.Color", "RED") }
  local palette = hex(pb.encode("shop.Order", { palette = { "BLACK" } }))
  local set = P.descriptor_set(file_text("a.proto", "dup", { T = "a=1" }) .. file_text("b.proto", "dup", { T = "b:string=2" }))
  local r2 = join(pb.load(set))
  return all(is(r1, "true " .. (#clash + 1)), is(color[1], 0), is(color[2], nil), is(palette, "620100"),
    is(r2, "true " .. (#set + 1)), is(field_names("dup.T"), "b=2:string"))
end)

-- A table as text, keys sorted: for results compared whole.
local function dump(v)
  if type(v) ~= "table" then return type(v) == "string" and string.format("%q", v) or tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(x, y) return tostring(x) < tostring(y) end)
  local out = {}
  for _, k in ipairs(keys) do out[#out + 1] = tostring(k) .. "=" .. dump(v[k]) end
  return "{" .. table.concat(out, ",") .. "}"
end

-- A message marked as a map entry is a map entry only with exactly a key (a scalar a map can be keyed by)
-- and a value, numbered 1 and 2 and neither repeated; else it is an ordinary message and a field of its type
-- a repeated message. Each case: the entry's kind, a map table encoded, an entry's bytes decoded (referred
-- to by a field), then the entry type's own encode and decode (referred to by nothing); every query of
-- every type is made, and the module goes on working.
case("malformed_map_entries", function()
  local referred = [[file { name: "m.proto" package: "fz" syntax: "proto3"
      message_type { name: "M"
        field { name: "m" number: 1 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".fz.M.EEntry" }
        nested_type { name: "EEntry" %s options { map_entry: true } } } }]]
  local alone = [[file { name: "m.proto" package: "fz" message_type { name: "E" %s options { map_entry: true } } }]]
  local key = 'field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }'
  local value = 'field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_INT32 }'
  local extra = 'field { name: "extra" number: 3 label: LABEL_OPTIONAL type: TYPE_INT32 }'
  local msgkey = 'field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".fz.M" }'
  local listkey = 'field { name: "key" number: 1 label: LABEL_REPEATED type: TYPE_INT32 }'
  local listvalue = 'field { name: "value" number: 2 label: LABEL_REPEATED type: TYPE_INT32 }'
  -- { label, fields, with a field: kind, map encoded, entry decoded, an entry with field 3 decoded;
  --   alone: kind, { key = "a", value = 1 } encoded, key 1 and key "a" decoded }
  local rows = {
    { "key, value and more", key .. value .. extra,
      'message  {m={1={extra=0,key="a",value=1}}} {m={1={extra=1,key="",value=0}}}', "message 0a01611001 error" },
    { "key alone", key, 'message  {m={1={key="a"}}} {m={1={key=""}}}', "message 0a0161 error" },
    { "no field", "", "message  {m={1={}}} {m={1={}}}", "message  {}" },
    { "value alone", value, "message  {m={1={value=1}}} {m={1={value=0}}}", "message 1001 {}" },
    { "message key", msgkey .. value, "message  error {m={1={value=0}}}", "message error error" },
    { "value declared first", value .. key, "map 0a050a01611001 {m={a=1}} {m={=0}}", "map 0a01611001 error" },
    { "repeated key", listkey .. value, "message  {m={1={key={1=97},value=1}}} {m={1={key={},value=0}}}",
      "message error {key={1=1,2=97}}" },
    { "repeated value", key .. listvalue, 'message  {m={1={key="a",value={1=1}}}} {m={1={key="",value={}}}}',
      "message error error" },
  }
  local function try(f, ...)
    local ok, r = pcall(f, ...)
    return ok and (type(r) == "string" and hex(r) or dump(r)) or "error"
  end
  local got, want = {}, {}
  for _, r in ipairs(rows) do
    local results = {}
    for _, template in ipairs({ referred, alone }) do
      pb.clear()
      pb.load(P.descriptor_set(template:format(r[2])))
      for name in pb.types() do
        pb.type(name)
        for _ in pb.fields(name) do end
        pcall(pb.defaults, name)
        pcall(pb.decode, name)
      end
      if template == referred then
        results[#results + 1] = table.concat({ select(3, pb.type("fz.M.EEntry")), try(pb.encode, "fz.M", { m = { a = 1 } }),
          try(pb.decode, "fz.M", "\10\5\10\1a\16\1"), try(pb.decode, "fz.M", "\10\2\24\1") }, " ")
      else
        results[#results + 1] = table.concat({ select(3, pb.type("fz.E")) or "none", try(pb.encode, "fz.E", { key = "a", value = 1 }),
          try(pb.decode, "fz.E", "\8\1\10\1a") }, " ")
      end
      P.load("shop.pb")
      results[#results + 1] = hex(pb.encode("shop.Order", { id = 1 }))
    end
    got[#got + 1] = r[1] .. ": " .. table.concat(results, " / ")
    want[#want + 1] = r[1] .. ": " .. r[3] .. " / 0801 / " .. r[4] .. " / 0801"
  end
  return is(table.concat(got, "; "), table.concat(want, "; "))
end)

-- Group fields (proto2) are left out of the schema, their type stays a message of its own: pb.field does
-- not know them, encode passes over their keys, decode skips them as unknown groups and keeps what follows.
case("group_fields_left_out", function()
  local set = P.descriptor_set([[file { name: "g.proto" package: "gr"
    message_type { name: "M"
      field { name: "before" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
      field { name: "g" number: 2 label: LABEL_OPTIONAL type: TYPE_GROUP type_name: ".gr.M.G" }
      field { name: "gs" number: 3 label: LABEL_REPEATED type: TYPE_GROUP type_name: ".gr.M.G" }
      field { name: "after" number: 4 label: LABEL_OPTIONAL type: TYPE_INT32 }
      nested_type { name: "G" field { name: "x" number: 5 label: LABEL_OPTIONAL type: TYPE_INT32 } } } }]])
  local ok, pos = pb.load(set)
  local t = { before = 1, g = { x = 5 }, gs = { { x = 7 } }, after = 4 }
  -- before, g { x: 5 }, gs { x: 7 }, after
  local bytes = P.unhex("0801 13 2805 14 1b 2807 1c 2004")
  return all(is(ok, true), is(pos, #set + 1), is(field_names("gr.M"), "before=1:int32,after=4:int32"),
    is(P.jt(pb.field("gr.M", "g")), ""), is(P.jt(pb.field("gr.M", 3)), ""), is(join(pb.type("gr.M.G")), ".gr.M.G G message"),
    is(hex(pb.encode("gr.M", t)), "08012004"), same(pb.decode("gr.M", bytes), { before = 1, after = 4 }),
    same({ pb.unpack("gr.M", bytes) }, { 1, 4 }), same(pb.decode("gr.M.G", "\40\5"), { x = 5 }))
end)

-- Default texts that do not parse as their field's type ("nil" is what one text compiler writes) are
-- ignored: the set loads and the field has no default value (pb.field still shows the text).
case("unparsable_defaults_ignored", function()
  local set = P.descriptor_set([[file { name: "d.proto" package: "dn" syntax: "proto2"
    message_type { name: "D"
      field { name: "i" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 default_value: "nil" }
      field { name: "b" number: 2 label: LABEL_OPTIONAL type: TYPE_BOOL default_value: "nil" }
      field { name: "d" number: 3 label: LABEL_OPTIONAL type: TYPE_DOUBLE default_value: "nil" }
      field { name: "e" number: 4 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".dn.En" default_value: "nil" }
      field { name: "u" number: 5 label: LABEL_OPTIONAL type: TYPE_UINT64 default_value: "x1" }
      field { name: "k" number: 6 label: LABEL_OPTIONAL type: TYPE_INT32 default_value: "7" } }
    enum_type { name: "En" value { name: "ONE" number: 1 } } }]])
  local ok, pos = pb.load(set)
  local d = pb.defaults("dn.D")
  local fields = {}
  for _, f in ipairs(P.fields("dn.D")) do fields[#fields + 1] = f.name .. "=" .. tostring(f.default) end
  return all(is(ok, true), is(pos, #set + 1), is(table.concat(fields, ","), "i=nil,b=nil,d=nil,e=nil,u=x1,k=7"),
    is(d.i, nil), is(d.b, nil), is(d.d, nil), is(d.u, nil), is(d.k, 7),
    is(hex(pb.encode("dn.D", { i = 1, b = true, e = "ONE" })), "080110012001"))
end)

-- Options protoc would refuse but other compilers write: [packed = true] on a map field (a message
-- field cannot be packed, so it means nothing) and on a string field.
case("packed_where_it_cannot_apply", function()
  local set = P.descriptor_set([[file { name: "pm.proto" package: "pm" syntax: "proto3"
    message_type { name: "M"
      field { name: "m" number: 1 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".pm.M.MEntry"
              options { packed: true } }
      field { name: "s" number: 2 label: LABEL_REPEATED type: TYPE_STRING options { packed: true } }
      nested_type { name: "MEntry" options { map_entry: true }
        field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
        field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_INT32 } } } }]])
  local ok, pos = pb.load(set)
  local t = { m = { k = 1 }, s = { "a", "b" } }
  local bytes = pb.encode("pm.M", t)
  return all(is(ok, true), is(pos, #set + 1), is(hex(bytes), "0a050a016b1001" .. "120161" .. "120162"),
    same(pb.decode("pm.M", bytes), t), is(P.jt(pb.field("pm.M", "m")), "m 1 .pm.M.MEntry nil repeated"))
end)

case("loadfile", function()
  local path = rootpath .. "/kinds.pb"
  local ok, pos = pb.loadfile(path)
  local before = types()
  local missing = { pcall(pb.loadfile, rootpath .. "/no-such.pb") }
  P.spit("cut.pb", P.slurp("shop.pb"):sub(1, 30))
  local cut = { pb.loadfile(rootpath .. "/cut.pb") }
  return all(is(ok, true), is(pos, #P.slurp(path) + 1), is(select(3, pb.type("k3.All")), "message"),
    -- a file that cannot be read is a failure, raised or returned, never a success
    is(missing[1] == false or missing[2] == false or missing[2] == nil, true), is(cut[1], false), is(types(), before))
end)

case("clear", function()
  local shop = P.slurp("shop.pb")
  local function fresh()
    pb.clear()
    assert(pb.load(shop))
  end
  fresh()
  pb.clear()
  local none = types()
  local after_all = raises("shop.Order", pb.encode, "shop.Order", { id = 1 })
  fresh()
  pb.clear("shop.Item")
  local item_gone = { pb.type("shop.Item") }
  local order_left = hex(pb.encode("shop.Order", { id = 1, card = "c" }))
  local item_raises = raises("shop.Item", pb.encode, "shop.Item", {})
  fresh()
  pb.clear(".shop.Order", "id")
  local id_gone = { pb.field("shop.Order", "id") }
  local delta_left = join(pb.field("shop.Order", "delta"))
  -- the cleared field is an unknown key when encoding and an unknown field when decoding
  local enc = hex(pb.encode("shop.Order", { id = 5, delta = 1 }))
  local dec = pb.decode("shop.Order", "\8\5\16\2")
  fresh()
  local before = types()
  pcall(pb.clear, "shop.Nope")
  pcall(pb.clear, "shop.Order", "nope")
  return all(is(none, ""), after_all, is(#item_gone, 0), is(order_left, "0801720163"), item_raises,
    is(#id_gone, 0), is(delta_left, "delta 2 sint64 nil optional"), is(enc, "1002"), is(dec.id, nil), is(dec.delta, 1),
    is(types(), before), is(hex(pb.encode("shop.Order", { id = 1 })), "0801"))
end)

-- A cleared message type stays behind as a placeholder: a field of another message whose type it is
-- is left out on encode and on decode, whatever the options, until the type is loaded again.
case("cleared_type_left_out", function()
  P.load("extra.pb")
  local full = { before = 1, d = { x = 2 }, ds = { { x = 3 } }, after = 4 }
  local bytes = P.encode_text("extra2.proto", "x2.Holder", "before: 1 d { x: 2 } ds { x: 3 } after: 4")
  pb.clear("x2.D1")
  local enc = hex(pb.encode("x2.Holder", full))
  local dec = pb.decode("x2.Holder", bytes)
  local packed = hex(pb.pack("x2.Holder", 1, { x = 2 }, { { x = 3 } }, 4))
  local unpacked = { pb.unpack("x2.Holder", bytes) }
  pb.option("decode_default_message")
  pb.option("decode_default_array")
  local defaulted = pb.decode("x2.Holder", bytes)
  pb.option("no_decode_default_message")
  pb.option("no_decode_default_array")
  local fields = P.jt(pb.field("x2.Holder", "d"))
  local gone = { pb.type("x2.D1") }
  local encode_gone = raises("x2.D1", pb.encode, "x2.D1", {})
  P.load("extra.pb")
  return all(is(enc, hex(P.encode_text("extra2.proto", "x2.Holder", "before: 1 after: 4"))),
    same(dec, { before = 1, after = 4 }), is(packed, enc), same(unpacked, { 1, nil, nil, 4 }),
    same(defaulted, { before = 1, after = 4 }), is(fields, "d 2 .x2.D1 nil optional"), is(#gone, 0),
    encode_gone,
    same(pb.decode("x2.Holder", bytes), { before = 1, d = { x = 2 }, ds = { { x = 3 } }, after = 4 }))
end)

-- Several databases: pb.state(nil) sets the current one aside, the next load makes a new one, and
-- switching back brings the first one's types back untouched.
case("state", function()
  local at_start = pb.state()
  P.load("shop.pb")
  local first = pb.state()
  local taken = pb.state(nil)
  local empty = { pb.type("shop.Order") }
  local empty_types = types()
  local encode_empty = raises("shop.Order", pb.encode, "shop.Order", {})
  P.load("clash.pb")
  local second = pb.state(first)
  local in_first = { pb.enum("shop.Color", "RED"), pb.enum("shop.Color", "BLACK"), (pb.type("shop.Order")) }
  local back_to = pb.state(second)
  local in_second = { pb.enum("shop.Color", "RED"), pb.enum("shop.Color", "BLACK"), (pb.type("shop.Order")) }
  -- the state pb.state(nil) leaves in place is a state of its own, empty, even when nothing used it
  pb.state(nil)
  local made = pb.state(first)
  local made_types = pb.state(made) and types()
  pb.state(first)
  return all(is(type(at_start), "userdata"), is(rawequal(at_start, first), true), is(type(made), "userdata"),
    is(rawequal(made, first) or rawequal(made, second), false), is(made_types, ""),
    is(type(first), "userdata"), is(rawequal(taken, first), true), is(#empty, 0), is(empty_types, ""),
    encode_empty, is(type(second), "userdata"), is(rawequal(second, first), false), is(rawequal(back_to, first), true),
    same(in_first, { 1, nil, ".shop.Order" }), same(in_second, { nil, 0, nil }),
    raises("bad argument #1", pb.state, "x"), raises("bad argument #1", pb.state, {}),
    is(hex(pb.encode("shop.Order", { id = 1 })), "0801"))
end)

-- Options and the type database are apart: switching databases keeps the options in force.
case("state_keeps_options", function()
  P.load("kinds.pb")
  local first = pb.state(nil)
  P.load("kinds.pb")
  pb.option("enum_as_value")
  local a = pb.decode("k3.All", "\128\1\2").mood
  pb.state(first)
  local b = pb.decode("k3.All", "\128\1\2").mood
  pb.option("enum_as_name")
  return all(is(a, 2), is(b, 2), is(pb.decode("k3.All", "\128\1\2").mood, "SAD"))
end)

-- States set aside and dropped are collected with everything they hold.
case("dropped_states_collected", function()
  local kinds = P.slurp("kinds.pb")
  -- n databases made, used and dropped, then a full collection
  local function churn(n)
    for _ = 1, n do
      pb.state(nil)
      assert(pb.load(kinds))
      pb.defaults("k2.Defaults")
    end
    collectgarbage()
    collectgarbage()
  end
  churn(50)
  local kb = collectgarbage("count")
  churn(200)
  return all(is(collectgarbage("count") < kb + 256, true), is(pb.enum("k3.Mood", "SAD"), 2))
end)

-- After any failure the module answers as before (the same script runs in the engine's main state and in
-- a worker, see test_pb_states.cpp).
case("usable_after_failures", function()
  local problems = dofile(rootpath .. "/pb_survive.lua")(rootpath)
  return is(table.concat(problems, "; "), "")
end)

T.run()
