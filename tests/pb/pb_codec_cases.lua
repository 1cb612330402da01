-- pb.encode and pb.decode against protoc: the same message as a Lua table and as protoc's text, our bytes
-- read back by protoc, protoc's bytes read by us and rendered as protoc prints them; then the wire-level
-- cases written by hand, malformed input, errors, and pack/unpack by type, tohex/fromhex/result.
local pb = require("pb")
local P = dofile(rootpath .. "/pbt.lua")
local T = P.T
local case, is, all, show = T.case, T.is, T.all, T.show
local same, raises, hex, unhex, join = P.same, P.raises, P.hex, P.unhex, P.join

local function kinds() P.load("kinds.pb", "shop.pb", "extra.pb", "api.pb") end

-- proto3 message types (fields outside a oneof have no presence), with their proto3 optional fields.
local IMPLICIT = { [".k3.All"] = { opt = true }, [".k3.Inner"] = true, [".k3.Maps"] = true,
  [".shop.Order"] = { maybe = true }, [".shop.Item"] = true, [".shop.Item.Note"] = true }

local function proto_of(typename)
  return ({ k2 = "kinds2.proto", k3 = "kinds3.proto", shop = "shop.proto", x2 = "extra2.proto",
    x3 = "extra3.proto", api = "api.proto", api3 = "api3.proto", a = "alias.proto" })[typename:match("^%.?(%w+)")]
end

-- The same message as a table and as text. Encoding the table must give what protoc reads as the text;
-- decoding protoc's bytes of the text must render as the text protoc prints.
local ROWS = {
  { "scalars at one end", "k3.All", {
      i32 = -2147483648, i64 = math.mininteger, u32 = 4294967295, u64 = -1, s32 = -2147483648, s64 = math.mininteger,
      f32 = 4294967295, f64 = -1, sf32 = -2147483648, sf64 = math.mininteger, b = true, fl = -1.5, db = 1e300,
      str = "caf\195\169 \"'\\\n\0", byt = "\0\255\1", mood = "SAD", inner = { a = -1, b = "x" } },
    [[i32: -2147483648 i64: -9223372036854775808 u32: 4294967295 u64: 18446744073709551615 s32: -2147483648
      s64: -9223372036854775808 f32: 4294967295 f64: 18446744073709551615 sf32: -2147483648
      sf64: -9223372036854775808 b: true fl: -1.5 db: 1e300 str: "caf\303\251 \"\'\\\n\000" byt: "\000\377\001"
      mood: SAD inner { a: -1 b: "x" }]] },
  { "scalars at the other end", "k3.All", {
      i32 = 2147483647, i64 = math.maxinteger, u32 = 1, u64 = math.maxinteger, s32 = 2147483647, s64 = math.maxinteger,
      f32 = 1, f64 = math.maxinteger, sf32 = 2147483647, sf64 = math.maxinteger, fl = 3.4028234663852886e38,
      db = -4.9e-324, mood = 7, str = "x" },
    [[i32: 2147483647 i64: 9223372036854775807 u32: 1 u64: 9223372036854775807 s32: 2147483647
      s64: 9223372036854775807 f32: 1 f64: 9223372036854775807 sf32: 2147483647 sf64: 9223372036854775807
      fl: 3.4028234663852886e38 db: -4.9e-324 mood: 7 str: "x"]] },
  { "lists of every kind", "k3.All", {
      ri32 = { 1, -1, 0 }, ri64 = { math.mininteger, 0 }, ru32 = { 4294967295 }, ru64 = { -1, 1 }, rs32 = { -1, 1 },
      rs64 = { math.maxinteger }, rf32 = { 1 }, rf64 = { -1 }, rsf32 = { -5 }, rsf64 = { -5 }, rb = { true, false },
      rfl = { 0.5 }, rdb = { -0.0, 1e-300 }, rstr = { "", "a" }, rbyt = { "\1" }, rmood = { "GLAD", "CALM", 7 },
      rinner = { { a = 1 }, {} }, unpacked = { 1, 2 } },
    [=[ri32: [1, -1, 0] ri64: [-9223372036854775808, 0] ru32: [4294967295] ru64: [18446744073709551615, 1]
      rs32: [-1, 1] rs64: [9223372036854775807] rf32: [1] rf64: [18446744073709551615] rsf32: [-5] rsf64: [-5]
      rb: [true, false] rfl: [0.5] rdb: [-0, 1e-300] rstr: ["", "a"] rbyt: ["\001"] rmood: [GLAD, CALM, 7]
      rinner { a: 1 } rinner {} unpacked: [1, 2]]=] },
  { "optional and oneof members at zero", "k3.All", { opt = 0, name = "" }, [[opt: 0 name: ""]] },
  { "oneof number and bool at zero", "k3.All", { num = 0, flag = false }, [[num: 0 flag: false]] },
  { "oneof empty message", "k3.All", { msg = {} }, [[msg {}]] },
  { "oneof enum at zero", "k3.All", { m = "CALM" }, [[m: CALM]] },
  { "zero values without presence", "k3.All", {
      i32 = 0, str = "", b = false, mood = "CALM", fl = 0.0, db = 0.0, byt = "", ri32 = {}, rstr = {}, inner = {} },
    [[inner {}]] },
  { "a map of every key kind", "k3.Maps", {
      i32 = { [-1] = "a" }, i64 = { [math.mininteger] = "b" }, u32 = { [4294967295] = "c" }, u64 = { [-1] = "d" },
      s32 = { [-2] = "e" }, s64 = { [math.maxinteger] = "f" }, f32 = { [7] = "g" }, f64 = { [-1] = "h" },
      sf32 = { [-8] = "i" }, sf64 = { [math.mininteger] = "j" }, b = { [true] = "k" }, str = { [""] = "l" },
      msg = { x = { a = 1 } }, mood = { y = "SAD" }, byt = { z = "\0" }, dbl = { [1] = 0.5 } },
    [[i32 { key: -1 value: "a" } i64 { key: -9223372036854775808 value: "b" } u32 { key: 4294967295 value: "c" }
      u64 { key: 18446744073709551615 value: "d" } s32 { key: -2 value: "e" }
      s64 { key: 9223372036854775807 value: "f" } f32 { key: 7 value: "g" } f64 { key: 18446744073709551615 value: "h" }
      sf32 { key: -8 value: "i" } sf64 { key: -9223372036854775808 value: "j" } b { key: true value: "k" }
      str { key: "" value: "l" } msg { key: "x" value { a: 1 } } mood { key: "y" value: SAD }
      byt { key: "z" value: "\000" } dbl { key: 1 value: 0.5 }]] },
  { "maps of several entries, zero keys and values", "k3.Maps", {
      str = { b = "2", a = "", c = "3" }, i32 = { [0] = "", [2] = "y", [1] = "x" }, msg = { e = {} },
      b = { [false] = "", [true] = "t" }, mood = { a = "CALM" } },
    [[i32 { key: 0 value: "" } i32 { key: 1 value: "x" } i32 { key: 2 value: "y" } b { key: false value: "" }
      b { key: true value: "t" } str { key: "a" value: "" } str { key: "b" value: "2" } str { key: "c" value: "3" }
      msg { key: "e" value {} } mood { key: "a" value: CALM }]] },
  { "proto2 fields set to zero", "k2.Scalars", {
      i32 = 0, i64 = 0, u32 = 0, u64 = 0, s32 = 0, s64 = 0, f32 = 0, f64 = 0, sf32 = 0, sf64 = 0, b = false, fl = 0.0,
      db = 0.0, str = "", byt = "", lvl = "NEG", sub = {} },
    [[i32: 0 i64: 0 u32: 0 u64: 0 s32: 0 s64: 0 f32: 0 f64: 0 sf32: 0 sf64: 0 b: false fl: 0 db: 0 str: "" byt: ""
      lvl: NEG sub {}]] },
  { "proto2 lists, packed and not", "k2.Lists", {
      i32 = { 1, -1 }, pi32 = { 1, -1 }, ps64 = { math.mininteger, 0 }, pf32 = { 1, 4294967295 }, pdb = { 0.5 },
      pbool = { true }, lvls = { "LOW", "NEG" }, plvls = { "MID" }, strs = { "a", "" }, subs = { { i32 = 1 }, {} },
      named = { k = -1 }, u64s = { -1 } },
    [=[i32: [1, -1] pi32: [1, -1] ps64: [-9223372036854775808, 0] pf32: [1, 4294967295] pdb: [0.5] pbool: [true]
      lvls: [LOW, NEG] plvls: [MID] strs: ["a", ""] subs { i32: 1 } subs {} named { key: "k" value: -1 }
      u64s: [18446744073709551615]]=] },
  { "an order", "shop.Order", {
      id = -1, delta = math.mininteger, mask = -1, small = -2147483648, flags = 4294967295, price = -0.125, ratio = 1.5,
      paid = true,
      items = {
        { name = "caf\195\169", count = -1, color = "GREEN", sizes = { math.maxinteger, math.mininteger, 0 },
          blob = "\0\255", stamp = { seconds = -1, nanos = 0 },
          notes = { { text = "a", replies = { { text = "b", replies = { { text = "c" } } } } } } },
        { name = "two", count = 0, color = "COLOR_NONE", blob = "" },
      },
      tags = { k = -2 }, by_id = { [-4] = { name = "neg" } }, palette = { "RED", "GREEN" }, words = { "x", "" },
      card = "visa", maybe = 0 },
    P.slurp("order.txt") .. "\nmaybe: 0" },
}

-- Our bytes say to protoc what protoc's own bytes of the text say (field order left open).
case("encode_matches_protoc", function()
  kinds()
  local checks = {}
  for _, r in ipairs(ROWS) do
    local proto = proto_of(r[2])
    local want = P.decode_text(proto, r[2], P.encode_text(proto, r[2], r[4]))
    checks[#checks + 1] = { P.same_text(P.decode_text(proto, r[2], pb.encode(r[2], r[3])), want, r[1]) }
  end
  return P.rows(checks)
end)

-- With encode_order the bytes are protoc's, byte for byte (map entries in key order as protoc's text has them).
case("encode_order_gives_protoc_bytes", function()
  kinds()
  pb.option("encode_order")
  local checks = {}
  for _, r in ipairs(ROWS) do
    local want = P.encode_text(proto_of(r[2]), r[2], r[4])
    checks[#checks + 1] = is(r[1] .. ": " .. hex(pb.encode(r[2], r[3])), r[1] .. ": " .. hex(want))
  end
  return all(table.unpack(checks))
end)

-- protoc's bytes decoded by us print as protoc prints them; and they encode back to the same meaning.
case("decode_matches_protoc", function()
  kinds()
  local checks = {}
  for _, r in ipairs(ROWS) do
    local proto = proto_of(r[2])
    local bytes = P.encode_text(proto, r[2], r[4])
    local want = P.decode_text(proto, r[2], bytes)
    local got = pb.decode(r[2], bytes)
    checks[#checks + 1] = { P.same_text(P.render(r[2], got, IMPLICIT), want, r[1]) }
    checks[#checks + 1] = { P.same_text(P.decode_text(proto, r[2], pb.encode(r[2], got)), want, r[1] .. " again") }
  end
  return P.rows(checks)
end)

-- Wire forms protoc accepts that no encoder of ours writes: packed and unpacked both read, repeated
-- scalars and messages met twice, oneof members one after the other, map entries missing a part or
-- repeating a key, varints longer or wider than their type.
case("decode_wire_forms", function()
  kinds()
  local rows = {
    { "packed field sent unpacked", "k3.All", "a80101 a80102" },
    { "unpacked field sent packed", "k3.All", "b20202 0102" },
    { "packed and unpacked mixed", "k3.All", "a80101 aa01020203 a80104" },
    { "proto2 unpacked sent packed", "k2.Lists", "0a020102 0803" },
    { "proto2 packed sent unpacked", "k2.Lists", "1005 1006" },
    { "packed enum and double sent unpacked", "k2.Lists", "4002 29000000000000e03f" },
    { "last scalar wins", "k3.All", "0801 0802 720161 720162" },
    { "message met twice is merged", "k3.All", "8a01020801 8a0103120178" },
    { "last oneof member wins", "k3.All", "c2020161 c80205" },
    { "oneof message then scalar then message", "k3.All", "d202020801 c80205 d20203120178" },
    { "map entries missing a part", "k3.Maps", "62060a016b120131 62030a0171 6203120178" },
    { "map entry empty", "k3.Maps", "6a00 0a00" },
    { "unknown enum number", "k3.All", "800107 a20203 000102" },
    { "int32 in five bytes", "k3.All", "08ffffffff0f" },
    { "int32 from a wide varint", "k3.All", "0881808080f0ffffffff01" },
    { "bool from a wide varint", "k3.All", "5880808080808080808001" },
    { "uint32 from a wide varint", "k3.All", "18ffffffffffffffffff01" },
    { "sint32 ends", "k3.All", "28feffffff0f c802 00" },
    { "empty packed record", "k3.All", "aa0100 ba0100" },
    { "empty sub-message", "k3.All", "8a0100" },
  }
  local checks = {}
  for _, r in ipairs(rows) do
    local bytes = unhex(r[3])
    local proto = proto_of(r[2])
    local ok, got = pcall(pb.decode, r[2], bytes)
    if not ok then
      checks[#checks + 1] = { false, r[1] .. ": " .. tostring(got) }
    else
      checks[#checks + 1] = { P.same_text(P.render(r[2], got, IMPLICIT), P.decode_text(proto, r[2], bytes), r[1]) }
    end
  end
  return P.rows(checks)
end)

-- The same checks on decoded tables, where protoc would print more (unknown fields) or less.
case("decode_tables", function()
  kinds()
  local unknown = "98060a" .. "9106" .. ("01"):rep(8) .. "8a0602abcd" .. "8506" .. ("02"):rep(4) .. "fb050801fc05"
  local rows = {
    { "unknown fields of every wire type skipped", "k3.Inner", "0801" .. unknown .. "120178" .. unknown, { a = 1, b = "x" } },
    { "nested unknown groups skipped", "k3.Inner", "0801 9b06 a306 0801 a406 9c06 120178", { a = 1, b = "x" } },
    { "unknown field of the largest number skipped", "k3.Inner", "0801 f8ffffff0f01 120178", { a = 1, b = "x" } },
    { "map key met again: the last entry wins", "k3.Maps", "62060a016b120131 62060a016b120132", { str = { k = "2" } } },
    { "a oneof names its member", "k3.All", "c2020161", { name = "a", choice = "name" } },
    { "the last member is named", "k3.All", "c2020161 c80205 e00201", { num = 5, choice = "num", flag = true, other = "flag" } },
    { "a message member", "k3.All", "d20200", { msg = { a = 0, b = "" }, choice = "msg" } },
    { "no member, no name", "k3.All", "0801", { i32 = 1 } },
    { "invalid UTF-8 taken as it is", "k3.Inner", "1202ff00", { a = 0, b = "\255\0" } },
    { "proto2 empty packed record", "common.Stamp", "2a00", { marks = {} } },
    { "proto2 sub-message empty", "k2.Scalars", "8a0100", { sub = {} } },
    { "uint64 above 2^63", "k3.All", "20" .. hex(P.varint(math.mininteger + 5)), { u64 = math.mininteger + 5 } },
  }
  local checks = {}
  for _, r in ipairs(rows) do
    local ok, got = pcall(pb.decode, r[2], unhex(r[3]))
    if not ok then
      checks[#checks + 1] = { false, r[1] .. ": " .. tostring(got) }
    else
      -- compare only the keys the row names, plus the oneof names which must be absent otherwise
      local picked = {}
      for k in pairs(r[4]) do picked[k] = got[k] end
      picked.choice, picked.other = got.choice, got.other
      local ok2, d = same(picked, r[4], r[1])
      checks[#checks + 1] = { ok2, d }
    end
  end
  return P.rows(checks)
end)

-- A proto2 packed list given as an empty table comes back as one (its packed record is written empty);
-- an empty list that cannot be packed has no form on the wire.
case("proto2_empty_lists", function()
  kinds()
  P.load("common.pb")
  local stamp = pb.encode("common.Stamp", { seconds = 1, marks = {} })
  local lists = pb.decode("k2.Lists", pb.encode("k2.Lists", { pi32 = {}, plvls = {}, i32 = {}, strs = {} }))
  return all(same(pb.decode("common.Stamp", stamp).marks, {}), same(lists.pi32, {}), same(lists.plvls, {}),
    is(lists.i32, nil), is(lists.strs, nil))
end)

-- Decoding into a table the caller gives, and with no data at all.
case("decode_into_and_without_data", function()
  kinds()
  local t = { keep = 1, a = 9 }
  local r = pb.decode("k3.Inner", "\18\1x", t)
  return all(is(r, t), same(t, { keep = 1, a = 0, b = "x" }), same(pb.decode("k3.Inner"), { a = 0, b = "" }),
    same(pb.decode("k2.Scalars"), {}), same(pb.decode("k2.Scalars", ""), {}),
    raises("bad argument #2", pb.decode, "k3.Inner", {}), raises("bad argument #1", pb.decode),
    raises("k3.Nope", pb.decode, "k3.Nope", ""))
end)

-- proto3 scalars come back with their zero values and lists as empty tables; proto2 fields only when sent.
case("implicit_defaults", function()
  kinds()
  local d = pb.decode("k3.All", "")
  local scalars = {}
  for _, k in ipairs({ "i32", "i64", "u32", "u64", "s32", "s64", "f32", "f64", "sf32", "sf64", "b", "fl", "db", "str",
    "byt", "mood" }) do scalars[k] = d[k] end
  return all(same(scalars, { i32 = 0, i64 = 0, u32 = 0, u64 = 0, s32 = 0, s64 = 0, f32 = 0, f64 = 0, sf32 = 0, sf64 = 0,
    b = false, fl = 0.0, db = 0.0, str = "", byt = "", mood = "CALM" }), same(d.ri32, {}), same(d.rinner, {}),
    is(d.inner, nil), is(d.opt, nil), is(d.name, nil), is(d.choice, nil), is(d.flag, nil),
    same(pb.decode("k3.Maps", "").str, {}), same(pb.decode("k2.Lists", ""), {}),
    same(pb.decode("common.Stamp", "\8\1"), { seconds = 1 }))
end)

-- Input that cannot be read raises, in a known field (wrong wire type, value cut short) or in an unknown
-- one, naming the message type and the offset; protoc rejects the same bytes. Unknown fields that can be
-- read are skipped and every field after them is kept.
case("decode_malformed", function()
  kinds()
  local known = {
    { "varint field sent as bytes", "0a0161", { "type mismatch", "'i32'", "varint expected", "int32", "got bytes" } },
    { "string sent as varint", "7005", { "type mismatch", "'str'", "bytes expected", "got varint" } },
    { "message sent as varint", "880101", { "type mismatch", "'inner'" } },
    { "packed field sent as fixed32", "ad0101000000", { "type mismatch", "'ri32'" } },
    { "fixed32 sent as fixed64", "390100000000000000", { "type mismatch", "'f32'", "32bit expected", "got 64bit" } },
    { "varint cut", "08ff", { "invalid varint" } },
    { "varint of eleven bytes", "08ffffffffffffffffffff01", { "invalid varint" } },
    { "bytes past the end", "720561", { "un-finished bytes" } },
    { "fixed32 cut", "3d0100", { "invalid fixed32" } },
    { "fixed64 cut", "4101", { "invalid fixed64" } },
    { "sub-message past the end", "8a01050801", { "un-finished bytes" } },
    { "packed varint cut", "aa0101ff", { "invalid varint" } },
    { "cut inside a sub-message", "8a0102 08ff", { "invalid varint" } },
  }
  -- { label, type, hex, the type named, offset, reason }
  local unknown = {
    { "tag cut", "k3.All", "0801 ff", ".k3.All", 3, "invalid tag" },
    { "tag wider than 32 bits", "k3.All", "0801 8080808010", ".k3.All", 3, "invalid tag" },
    { "field number 0", "k3.All", "0801 0005 1002", ".k3.All", 3, "field number 0" },
    { "wire type 6", "k3.All", "0801 9e06 1002", ".k3.All", 3, "invalid wire type 6" },
    { "wire type 7", "k3.All", "0801 9f06 1002", ".k3.All", 3, "invalid wire type 7" },
    { "bytes past the end", "k3.All", "0801 9a0605 61", ".k3.All", 5, "length past the end" },
    { "length cut", "k3.All", "0801 9a06ff", ".k3.All", 5, "truncated length" },
    { "fixed32 cut", "k3.All", "0801 9d06 0102", ".k3.All", 5, "truncated fixed32" },
    { "fixed64 cut", "k3.All", "0801 9906 01020304", ".k3.All", 5, "truncated fixed64" },
    { "fixed64 one byte short", "k3.All", "0801 9906 01020304050607", ".k3.All", 5, "truncated fixed64" },
    { "fixed32 one byte short", "k3.All", "0801 9d06 010203", ".k3.All", 5, "truncated fixed32" },
    { "varint cut", "k3.All", "0801 9806 ff", ".k3.All", 5, "truncated varint" },
    { "end of a group never started", "k3.All", "0801 9c06 1002", ".k3.All", 3, "not started" },
    { "group ended by another number", "k3.All", "0801 9b06 a406", ".k3.All", 5, "another number" },
    { "group never ended", "k3.All", "0801 9b06 1002", ".k3.All", 3, "unterminated group" },
    { "wire type 6 inside a group", "k3.All", "0801 9b06 9e06 9c06", ".k3.All", 5, "invalid wire type 6" },
    { "inside a sub-message", "k3.All", "0801 8a0102 1e00", ".k3.Inner", 6, "invalid wire type 6" },
    { "inside a map entry", "k3.Maps", "6202 1e00", ".k3.Maps.StrEntry", 3, "invalid wire type 6" },
    { "field number 0 in a map entry", "k3.Maps", "6202 0000", ".k3.Maps.StrEntry", 3, "field number 0" },
  }
  local checks = {}
  for _, r in ipairs(known) do
    local ok, d = raises(r[3], pb.decode, "k3.All", unhex(r[2]))
    checks[#checks + 1] = { ok, r[1] .. ": " .. tostring(d) }
  end
  for _, r in ipairs(unknown) do
    local bytes = unhex(r[3])
    local ok, d = raises({ "'" .. r[4] .. "'", "offset " .. r[5] .. ":", r[6] }, pb.decode, r[2], bytes)
    checks[#checks + 1] = { ok, r[1] .. ": " .. tostring(d) }
    checks[#checks + 1] = { not pcall(P.decode_text, proto_of(r[2]), r[2], bytes), r[1] .. ": protoc took it" }
  end
  checks[#checks + 1] = { pb.decode("k3.Inner", "\8\1").a == 1, "usable after" }
  return P.rows(checks)
end)

-- Nesting, as libprotobuf's default limit: 100 sub-messages inside one another encode and decode (and
-- unpack), 101 raise both ways, and protoc reads the first bytes and refuses the second; a table that holds
-- itself and bytes nested thousands deep raise.
case("nesting", function()
  kinds()
  -- a Note with n levels of replies below it, as a table and as bytes
  local function table_of(n)
    local top = { text = "0" }
    local cur = top
    for i = 1, n do
      cur.replies = { { text = tostring(i) } }
      cur = cur.replies[1]
    end
    return top
  end
  local function bytes_of(n)
    local body = ""
    for _ = 1, n do body = "\18" .. P.varint(#body) .. body end
    return body
  end
  local function depth(t)
    local d = 0
    while t.replies and t.replies[1] do d, t = d + 1, t.replies[1] end
    return d, t.text
  end
  local ok100, b100 = pcall(pb.encode, "shop.Item.Note", table_of(100))
  local back = ok100 and pb.decode("shop.Item.Note", b100)
  local loop = { text = "x" }
  loop.replies = { loop }
  local rows = {
    { "encode 100", ok100, true },
    { "decode 100", back and P.join(depth(back)), "100 100" },
    { "decode 100 by hand", select(2, pcall(function() return depth(pb.decode("shop.Item.Note", bytes_of(100))) end)), 100 },
    { "unpack 100", pcall(pb.unpack, "shop.Item.Note", bytes_of(100)), true },
    { "protoc reads 100", pcall(P.decode_text, "shop.proto", "shop.Item.Note", bytes_of(100)), true },
    { "encode 101", raises("nesting too deep", pb.encode, "shop.Item.Note", table_of(101)), true },
    { "decode 101", raises("nesting too deep", pb.decode, "shop.Item.Note", bytes_of(101)), true },
    { "unpack 101", raises("nesting too deep", pb.unpack, "shop.Item.Note", bytes_of(101)), true },
    { "protoc refuses 101", pcall(P.decode_text, "shop.proto", "shop.Item.Note", bytes_of(101)), false },
    { "a table that holds itself", raises("nesting too deep", pb.encode, "shop.Item.Note", loop), true },
    { "5000 levels", pcall(pb.decode, "shop.Item.Note", bytes_of(5000)), false },
    { "usable after", hex(pb.encode("shop.Item.Note", { text = "a" })), "0a0161" },
  }
  local checks = {}
  for _, r in ipairs(rows) do checks[#checks + 1] = is(r[1] .. ": " .. tostring(r[2]), r[1] .. ": " .. tostring(r[3])) end
  return all(table.unpack(checks))
end)

-- Unknown groups nest up to 64 deep; one more raises where it starts, and so does nesting far deeper, without
-- the decoder keeping more than 64 open groups (the sanitizer build checks its array is not overrun).
case("unknown_groups_nested_deep", function()
  kinds()
  local function nested(depth, closed)
    return unhex("0801" .. ("9b06"):rep(depth) .. (closed and ("9c06"):rep(depth) or "") .. "120178")
  end
  -- the 65th group starts after the first field and 64 tags of two bytes, and after what is in front
  local function where(before) return { "'.k3.Inner'", "offset " .. (before + 3 + 64 * 2) .. ":", "groups nested too deep" } end
  local checks = {
    { same(pb.decode("k3.Inner", nested(64, true)), { a = 1, b = "x" }, "64 deep") },
    { same({ pb.unpack("k3.Inner", nested(64, true)) }, { 1, "x" }, "64 deep unpacked") },
  }
  for _, r in ipairs({ { 65, true }, { 65, false }, { 1000, true }, { 100000, false } }) do
    local bytes = nested(r[1], r[2])
    local ok, d = raises(where(0), pb.decode, "k3.Inner", bytes)
    checks[#checks + 1] = { ok, r[1] .. " deep: " .. tostring(d) }
    local head = "\138\1" .. P.varint(#bytes)
    ok, d = raises(where(#head), pb.decode, "k3.All", head .. bytes)
    checks[#checks + 1] = { ok, r[1] .. " deep in a sub-message: " .. tostring(d) }
  end
  checks[#checks + 1] = { pb.decode("k3.Inner", "\8\1").a == 1, "usable after" }
  return P.rows(checks)
end)

local BIG = 1 << 62

-- Values a Lua table may hold for each kind, and the bytes they give.
case("encode_accepts", function()
  kinds()
  local rows = {
    { { i32 = "7" }, "0807" },
    { { i32 = 7.0 }, "0807" },
    { { i64 = "-1" }, "10ffffffffffffffffff01" },
    { { i64 = "#-1" }, "10ffffffffffffffffff01" },
    { { i64 = "#0x10" }, "1010" },
    { { u64 = "#0xffffffffffffffff" }, "20ffffffffffffffffff01" },
    { { u64 = -1 }, "20ffffffffffffffffff01" },
    { { i64 = 2.0 ^ 53 }, "10" .. hex(P.varint(1 << 53)) },
    { { i64 = BIG + 1 }, "10" .. hex(P.varint(BIG + 1)) },
    { { u32 = -1 }, "18ffffffff0f" },
    { { f32 = -1 }, "3dffffffff" },
    { { i32 = -1 }, "08ffffffffffffffffff01" },
    { { mood = 1 }, "800101" },
    { { mood = "GLAD" }, "800101" },
    { { mood = 9 }, "800109" },
    { { nope = 1, [1] = "x", i32 = 1 }, "0801" },
    { { ri32 = { 1, 2, nil, 4 } }, "aa01020102" },
    { { fl = 0.1 }, "65cdcccc3d" },
    { { db = 0.1 }, "699a9999999999b93f" },
    { { fl = 1 / 0 }, "650000807f" },
    { { u64 = "18446744073709551615" }, "20ffffffffffffffffff01" },
    { { u64 = "9223372036854775808" }, "2080808080808080808001" },
    { { f64 = "18446744073709551615" }, "41ffffffffffffffff" },
    { { ru64 = { "18446744073709551615", "1" } }, "c2010bffffffffffffffffff0101" },
    { { u64 = "-1" }, "20ffffffffffffffffff01" },
  }
  local checks = {}
  for i, r in ipairs(rows) do
    local ok, got = pcall(pb.encode, "k3.All", r[1])
    checks[#checks + 1] = is(i .. " " .. (ok and hex(got) or tostring(got)), i .. " " .. r[2])
  end
  local map = pb.encode("k3.Maps", { u64 = { ["18446744073709551615"] = "d" } })
  return all(all(table.unpack(checks)), is(hex(pb.encode("api.T", { u64 = "18446744073709551615" })), "18ffffffffffffffffff01"),
    is(P.decode_text("kinds3.proto", "k3.Maps", map), 'u64 {\n  key: 18446744073709551615\n  value: "d"\n}\n'))
end)

case("encode_errors", function()
  kinds()
  local loop = { text = "x" }
  loop.replies = { loop }
  local rows = {
    { "k3.Nope", {}, { "k3.Nope" } },
    { "k3.All", { i32 = "x" }, { "'i32'" } },
    { "k3.All", { i32 = 1.5 }, { "'i32'" } },
    { "k3.All", { i64 = "#x" }, { "'i64'" } },
    { "k3.All", { i64 = 2.0 ^ 63 }, { "'i64'" } },
    { "k3.All", { b = 1 }, { "'b'" } },
    { "k3.All", { db = {} }, { "'db'" } },
    { "k3.All", { str = true }, { "'str'" } },
    { "k3.All", { inner = 1 }, { "'inner'" } },
    { "k3.All", { inner = { a = "x" } }, { "'a'" } },
    { "k3.All", { ri32 = 1 }, { "'ri32'" } },
    { "k3.All", { ri32 = { "x" } }, { "'ri32'" } },
    { "k3.All", { rinner = { 1 } }, { "'rinner'" } },
    { "k3.Maps", { str = 1 }, { "'str'" } },
    { "k3.Maps", { i32 = { x = "v" } }, { "'key'" } },
    { "k3.Maps", { i32 = { [1] = 2 } }, { "'value'" } },
    { "k3.Maps", { msg = { k = 1 } }, { "'value'" } },
    { "k3.All", { mood = "NOPE" }, { "NOPE", "'mood'" } },
    { "k3.All", { rmood = { "GLAD", "NOPE" } }, { "NOPE", "'rmood'" } },
    { "k3.All", { i32 = 1 << 31 }, { "'i32'" } },
    { "k3.All", { i32 = -(1 << 31) - 1 }, { "'i32'" } },
    { "k3.All", { u32 = 1 << 32 }, { "'u32'" } },
    { "k3.All", { mood = 1 << 31 }, { "'mood'" } },
    { "k3.All", { i64 = "9223372036854775808" }, { "'i64'" } },
    { "k3.All", { s64 = "18446744073709551615" }, { "'s64'" } },
    { "k3.All", { sf64 = "18446744073709551615" }, { "'sf64'" } },
    { "k3.All", { u64 = "18446744073709551616" }, { "'u64'" } },
    { "k3.All", { u64 = "-18446744073709551615" }, { "'u64'" } },
    { "k3.All", { f64 = "1e19" }, { "'f64'" } },
    { "k3.All", { u32 = "4294967296" }, { "'u32'" } },
    { "shop.Item.Note", loop, { "nesting too deep" } },
  }
  local checks = {}
  for i, r in ipairs(rows) do
    local ok, d = raises(r[3], pb.encode, r[1], r[2])
    checks[#checks + 1] = is(i .. " " .. tostring(ok) .. " " .. tostring(d), i .. " true nil")
  end
  checks[#checks + 1] = raises("table expected", pb.encode, "k3.All")
  checks[#checks + 1] = raises("table expected", pb.encode, "k3.All", 1)
  checks[#checks + 1] = raises("bad argument #1", pb.encode, nil, {})
  checks[#checks + 1] = is(hex(pb.encode("k3.All", { i32 = 1, inner = { a = 1 } })), "08018a01020801")
  return all(table.unpack(checks))
end)

-- Two members of one oneof set at once: the encoding does not depend on how the table was built.
case("oneof_two_members_set", function()
  kinds()
  local a = { name = "x" }
  a.num = 5
  local b = { num = 5 }
  b.name = "x"
  local c = {}
  for i = 1, 40 do c["k" .. i] = i end
  c.num, c.name = 5, "x"
  pb.option("encode_order")
  local ea, eb, ec = pb.encode("k3.All", a), pb.encode("k3.All", b), pb.encode("k3.All", c)
  local d = pb.decode("k3.All", ea)
  return all(is(hex(ea), hex(eb)), is(hex(ea), hex(ec)), is(d.choice, "num"), is(d.num, 5), is(d.name, nil))
end)

-- 64-bit values travel exactly, integers both ways.
case("values_64_bit_exact", function()
  kinds()
  local values = { 0, 1, -1, (1 << 53) + 1, -(1 << 53) - 1, math.maxinteger, math.mininteger, math.maxinteger - 1,
    1 << 32, (1 << 32) - 1, -(1 << 31) }
  local checks = {}
  for _, v in ipairs(values) do
    local t = { i64 = v, u64 = v, s64 = v, f64 = v, sf64 = v, ri64 = { v }, ru64 = { v }, rs64 = { v }, rf64 = { v }, rsf64 = { v } }
    local d = pb.decode("k3.All", pb.encode("k3.All", t))
    local got = { i64 = d.i64, u64 = d.u64, s64 = d.s64, f64 = d.f64, sf64 = d.sf64, ri64 = d.ri64, ru64 = d.ru64,
      rs64 = d.rs64, rf64 = d.rf64, rsf64 = d.rsf64 }
    checks[#checks + 1] = { same(got, t, tostring(v)) }
  end
  return P.rows(checks)
end)

-- pb.pack(type, ...) takes the type's fields in number order as arguments and writes what protoc writes
-- for them; pb.unpack(type, bytes) gives them back in that order, each one left out as decode would have
-- it by default: a scalar its default value (proto3: its zero value), a list or a map an empty table, a
-- message, a oneof member and a proto3 optional field nil.
case("pack_unpack_by_type", function()
  kinds()
  local NIL = {}
  -- { label, type, values (NIL: nil), protoc's text, what unpack gives when not the values }
  local rows = {
    { "two scalars", "x2.P", { 123, "x" }, 'a: 123 b: "x"', { 123, "x", {}, {}, NIL, {}, NIL, NIL, {} } },
    { "a nil in the middle", "x2.P", { NIL, "x" }, 'b: "x"', { NIL, "x", {}, {}, NIL, {}, NIL, NIL, {} } },
    { "fields left off the end", "x2.P", { 123 }, "a: 123", { 123, NIL, {}, {}, NIL, {}, NIL, NIL, {} } },
    { "repeated and map", "x2.P", { NIL, NIL, { 1, 2 }, { k = 3 } }, 'list: 1 list: 2 named { key: "k" value: 3 }',
      { NIL, NIL, { 1, 2 }, { k = 3 }, NIL, {}, NIL, NIL, {} } },
    { "messages", "x2.P", { NIL, NIL, NIL, NIL, { v = 1 }, { { v = 2 }, {} } }, "sub { v: 1 } subs { v: 2 } subs {}",
      { NIL, NIL, {}, {}, { v = 1 }, { { v = 2 }, {} }, NIL, NIL, {} } },
    { "enum and extensions", "x2.P", { NIL, NIL, NIL, NIL, NIL, NIL, "OTHER", "n", { "FIRST", 2 } },
      'kind: OTHER [x2.note]: "n" [x2.marks]: FIRST [x2.marks]: OTHER',
      { NIL, NIL, {}, {}, NIL, {}, "OTHER", "n", { "THIRD", "OTHER" } } },
    { "the largest field number", "x2.Far", { 1, "z" }, 'near: 1 far: "z"' },
    { "proto3 presence and zeros", "x3.Opt", { 0, "", 0, 0.0 }, 'opt: 0 word: ""', { 0, "", 0, 0.0, 0.0 } },
    { "proto3: what is left out", "api3.P", { 1 }, "a: 1", { 1, "", {}, NIL, NIL, {}, 0 } },
    { "proto3: a message and a map", "api3.P", { NIL, NIL, NIL, 5, { a = 2 }, { [1] = 2 } },
      "o: 5 sub { a: 2 } m { key: 1 value: 2 }",
      { 0, "", {}, 5, { a = 2, s = "", r = {}, m = {}, big = 0 }, { [1] = 2 }, 0 } },
    { "proto2: explicit defaults", "api.T", {}, "",
      { 7, 1.5, NIL, "hi", "GREEN", {}, {}, NIL, NIL, NIL, NIL, NIL } },
    { "proto2: a oneof member", "api.T", { NIL, NIL, NIL, NIL, NIL, NIL, NIL, NIL, NIL, "x" }, 'b: "x"',
      { 7, 1.5, NIL, "hi", "GREEN", {}, {}, NIL, NIL, "x", NIL, NIL } },
  }
  local function values(list, n)
    local out = {}
    for i = 1, n do out[i] = list[i] ~= NIL and list[i] or nil end
    return out
  end
  local checks = {}
  for _, r in ipairs(rows) do
    local n = #P.fields(r[2])
    local ok, packed = pcall(pb.pack, r[2], table.unpack(values(r[3], #r[3]), 1, #r[3]))
    local want = P.encode_text(proto_of(r[2]), r[2], r[4])
    checks[#checks + 1] = { ok and hex(packed) == hex(want), r[1] .. ": packed " .. (ok and hex(packed) or tostring(packed)) .. " want " .. hex(want) }
    local back = table.pack(pb.unpack(r[2], want))
    checks[#checks + 1] = { back.n == n, r[1] .. ": " .. back.n .. " values, want " .. n }
    back.n = nil
    checks[#checks + 1] = { same(back, values(r[5] or r[3], n), r[1]) }
  end
  local dup = { pb.unpack("x2.P", unhex("0801 9806 05 0802 120178 1801 1802 120179")) }
  checks[#checks + 1] = { same(dup, { 2, "y", { 1, 2 }, {}, nil, {}, nil, nil, {} }, "last scalar wins, lists grow, unknown skipped") }
  -- an extension of a proto3 message (a descriptor protoc only writes by hand) is a field like any other
  P.load_text([[file { name: "e3.proto" package: "e3" syntax: "proto3"
    message_type { name: "M" field { name: "a" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
      extension_range { start: 100 end: 200 } }
    extension { name: "note" number: 100 label: LABEL_OPTIONAL type: TYPE_STRING extendee: ".e3.M" } }]])
  checks[#checks + 1] = { same({ pb.unpack("e3.M", "") }, { 0, "" }, "proto3 extension left out") }
  checks[#checks + 1] = { same(pb.decode("e3.M", ""), { a = 0, note = "" }, "proto3 extension decoded") }
  checks[#checks + 1] = { select("#", pb.unpack("x2.P", "")) == 9, "nine nils for nothing" }
  for _, bad in ipairs({
    { { "'a'" }, pb.pack, "x2.P", "x" }, { { "'list'" }, pb.pack, "x2.P", nil, nil, 1 },
    { { "x2.Nope" }, pb.pack, "x2.Nope", 1 }, { { "enum" }, pb.pack, "x2.Kind", 1 },
    { { "bad argument #1" }, pb.pack }, { { "bad argument #2" }, pb.unpack, "x2.P" },
    { { ".x2.P", "offset 1" }, pb.unpack, "x2.P", "\70" }, { { "invalid varint" }, pb.unpack, "x2.P", "\8\255" },
  }) do
    local ok, d = raises(bad[1], table.unpack(bad, 2))
    checks[#checks + 1] = { ok, d }
  end
  return P.rows(checks)
end)

-- The largest field number and proto3's negative zero (not a zero value: it is written) go both ways.
case("largest_number_and_negative_zero", function()
  kinds()
  local far = pb.encode("x2.Far", { near = 1, far = "z" })
  local zero = pb.encode("x3.Opt", { d = -0.0, f = -0.0 })
  local back = pb.decode("x3.Opt", zero)
  local plus = pb.encode("x3.Opt", { d = 0.0, f = 0.0 })
  return all(is(hex(far), hex(P.encode_text("extra2.proto", "x2.Far", 'near: 1 far: "z"'))),
    is(P.decode_text("extra2.proto", "x2.Far", far), 'near: 1\nfar: "z"\n'), same(pb.decode("x2.Far", far), { near = 1, far = "z" }),
    is(P.decode_text("extra3.proto", "x3.Opt", zero), "d: -0\nf: -0\n"), is(1 / back.d, -math.huge), is(1 / back.f, -math.huge),
    is(hex(plus), ""))
end)

-- A proto3 optional field is the one member of its synthetic oneof: decode names it, as for any oneof.
case("proto3_optional_names_its_oneof", function()
  kinds()
  local d = pb.decode("x3.Opt", pb.encode("x3.Opt", { opt = 0, plain = 1 }))
  local all3 = pb.decode("k3.All", pb.encode("k3.All", { opt = 5 }))
  local none = pb.decode("x3.Opt", "")
  return all(is(d._opt, "opt"), is(d.opt, 0), is(d._word, nil), is(all3._opt, "opt"), is(none._opt, nil),
    is(none.opt, nil), is(P.jt(pb.field("x3.Opt", "word")), "word 2 string nil optional _word 1"))
end)

-- An enum value with aliases is known by its last declared name, whichever name encoded it, wherever it
-- comes from (the wire, the zero value of proto3, a query); with enum_as_value and int64_as_string a
-- negative number is the "#" text of its 64 bits, as given.
case("enum_aliases_and_64_bit_texts", function()
  kinds()
  local rows = {}
  for _, name in ipairs({ "FIRST", "SECOND", "THIRD", 1 }) do
    local bytes = pb.encode("x2.P", { kind = name })
    rows[#rows + 1] = is(tostring(name) .. " " .. hex(bytes) .. " " .. pb.decode("x2.P", bytes).kind, tostring(name) .. " 3801 THIRD")
  end
  for _, r in ipairs({
    { "decoded from nothing", pb.decode("a.M", "").e, "A0" },
    { "decoded from 08 00", pb.decode("a.M", "\8\0").e, "A0" },
    { "decoded from 08 01", pb.decode("a.M", "\8\1").e, "A1" },
    { "pb.enum", pb.enum("a.E", 0), "A0" },
    { "defaults table", pb.defaults("a.M").e, "A0" },
    { "unpacked from nothing", pb.unpack("a.M", ""), "A0" },
    { "a list element", pb.decode("a.M", "\18\2\0\1").r[1], "A0" },
    { "encoded by the first name", hex(pb.encode("a.M", { e = "V1" })), "0801" },
  }) do
    rows[#rows + 1] = is(r[1] .. ": " .. tostring(r[2]), r[1] .. ": " .. r[3])
  end
  local named = { pb.enum("x2.Kind", 1), P.jt(pb.field("x2.Kind", 1)), pb.enum("x2.Kind", "FIRST") }
  pb.option("enum_as_value")
  pb.option("int64_as_string")
  local text = pb.decode("x2.P", pb.encode("x2.P", { kind = "#18446744073709551615" })).kind
  local neg = pb.decode("x2.P", pb.encode("x2.P", { kind = "NEG", marks = { -1, 2 } }))
  local level = pb.decode("k2.Scalars", pb.encode("k2.Scalars", { lvl = "NEG" })).lvl
  pb.option("int64_as_hexstring")
  local hexed = pb.decode("x2.P", pb.encode("x2.P", { kind = -1 })).kind
  pb.option("int64_as_number")
  local number = pb.decode("x2.P", pb.encode("x2.P", { kind = "#18446744073709551615" })).kind
  pb.option("enum_as_name")
  return all(all(table.unpack(rows)), same(named, { "THIRD", "THIRD 1", 1 }), is(text, "#18446744073709551615"),
    same({ neg.kind, neg.marks[1], neg.marks[2] }, { "#18446744073709551615", "#18446744073709551615", 2 }),
    is(level, "#18446744073709551613"), is(hexed, "#0xFFFFFFFFFFFFFFFF"), is(number, -1),
    is(pb.decode("x2.P", "\56\255\255\255\255\255\255\255\255\255\1").kind, "NEG"))
end)

case("tohex_fromhex_result", function()
  local all_bytes = {}
  for i = 0, 255 do all_bytes[#all_bytes + 1] = string.char(i) end
  all_bytes = table.concat(all_bytes)
  return all(is(pb.tohex("\10\3a"), "0A 03 61"), is(pb.tohex(""), ""), is(pb.tohex("\1\2\3", 2, 3), "02 03"),
    is(pb.fromhex("0a 03 61"), "\10\3a"), is(pb.fromhex("0A0361"), "\10\3a"), is(pb.fromhex(""), ""),
    is(pb.fromhex(pb.tohex(all_bytes)), all_bytes), raises("", pb.fromhex, "0g"), raises("", pb.fromhex, "abc"),
    is(pb.result("abc", 2), "bc"), is(pb.result("abc", 2, 2), "b"), is(pb.result("abc", -1), "c"),
    is(pb.result("abc"), "abc"), raises("bad argument #1", pb.tohex))
end)

T.run()
