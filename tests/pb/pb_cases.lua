-- Cases for pb, each run alone by the engine's unit-test role. The descriptor sets and order.bin (a
-- message that protoc encoded from order.txt) are made by protoc at build time from the .proto files here.
local pb = require("pb")
local T = dofile(rootpath .. "/cases.lua")
local case, is, all, show = T.case, T.is, T.all, T.show

local function slurp(name)
  local f = assert(io.open(rootpath .. "/" .. name, "rb"))
  local s = f:read("a")
  f:close()
  return s
end
local SHOP = slurp("shop.pb")
local function loaded() assert(pb.load(SHOP)) end

local function unhex(h) return (h:gsub("%s", ""):gsub("..", function(x) return string.char(tonumber(x, 16)) end)) end
local function hex(s) return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end)) end

-- Deep comparison of plain tables; the Lua subtype of numbers counts.
local function same(a, b, path)
  path = path or "value"
  if type(a) ~= "table" or type(b) ~= "table" then
    if a == b and math.type(a) == math.type(b) then return true end
    return false, path .. ": got " .. show(a) .. " (" .. (math.type(a) or type(a)) .. ") want " .. show(b)
  end
  for k, v in pairs(b) do
    local ok, d = same(a[k], v, path .. "." .. tostring(k))
    if not ok then return false, d end
  end
  for k in pairs(a) do
    if b[k] == nil then return false, path .. "." .. tostring(k) .. ": not expected" end
  end
  return true
end

local function raises(pattern, f, ...)
  local ok, e = pcall(f, ...)
  if ok then return false, "no error, wanted " .. pattern end
  if not tostring(e):find(pattern, 1, true) then return false, "error " .. show(e) .. " wanted " .. pattern end
  return true
end

case("module", function()
  return all(is(package.loaded.pb, pb), is(rawget(_G, "pb"), nil), is(type(pb.encode), "function"))
end)

case("load_and_types", function()
  local ok, pos = pb.load(SHOP)
  local got = {}
  for name, base, kind in pb.types() do got[#got + 1] = name .. " " .. base .. " " .. kind end
  return all(is(ok, true), is(pos, #SHOP + 1), is(table.concat(got, ","), table.concat({
    ".common.Stamp Stamp message", ".common.Stamp.Kind Kind enum", ".shop.Item Item message",
    ".shop.Item.Note Note message", ".shop.Order Order message", ".shop.Order.TagsEntry TagsEntry map",
    ".shop.Order.ByIdEntry ByIdEntry map", ".shop.Color Color enum" }, ",")))
end)

case("type_queries", function()
  loaded()
  local function t(name) return table.concat({ pb.type(name) }, " ") end
  return all(is(t("shop.Order"), ".shop.Order Order message"), is(t(".shop.Order"), ".shop.Order Order message"),
    is(t("common.Stamp.Kind"), ".common.Stamp.Kind Kind enum"), is(t(".shop.Order.TagsEntry"), ".shop.Order.TagsEntry TagsEntry map"),
    is(select("#", pb.type("shop.Nope")), 0), is(select("#", pb.type("Order")), 0), is(select("#", pb.type("..shop.Order")), 0))
end)

case("field_queries", function()
  loaded()
  local function f(t, k) return table.concat({ (pb.field(t, k)) and "" or "none" }, "") .. (function(...)
    local r = {}
    for i = 1, select("#", ...) do r[i] = tostring((select(i, ...))) end
    return table.concat(r, " ")
  end)(pb.field(t, k)) end
  local rows = {
    { "shop.Order", "id", "id 1 uint64 nil optional nil" },
    { ".shop.Order", 9, "items 9 .shop.Item nil repeated nil" },
    { "shop.Order", "tags", "tags 10 .shop.Order.TagsEntry nil repeated nil" },
    { "shop.Order", "palette", "palette 12 .shop.Color nil packed nil" },
    { "shop.Order", "words", "words 13 string nil repeated nil" },
    { "shop.Order", 15, "cash 15 int64 nil optional pay" },
    { "shop.Order", "maybe", "maybe 16 int32 nil optional nil" },
    { "common.Stamp", "seconds", "seconds 1 int64 nil required nil" },
    { "common.Stamp", "nanos", "nanos 2 int32 7 optional nil" },
    { "common.Stamp", "zone", "zone 3 string UTC optional nil" },
    { "common.Stamp", 5, "marks 5 int32 nil packed nil" },
    { "shop.Order", "nope", "none" }, { "shop.Order", 99, "none" }, { "shop.Nope", "id", "none" },
  }
  local checks = {}
  for _, r in ipairs(rows) do checks[#checks + 1] = is(r[1] .. "/" .. r[2] .. ": " .. f(r[1], r[2]), r[1] .. "/" .. r[2] .. ": " .. r[3]) end
  local names = {}
  for name, number, type, default, label in pb.fields("common.Stamp") do
    names[#names + 1] = table.concat({ name, number, type, tostring(default), label }, " ")
  end
  local none = 0
  for _ in pb.fields("shop.Nope") do none = none + 1 end
  checks[#checks + 1] = is(table.concat(names, ","), "seconds 1 int64 nil required,nanos 2 int32 7 optional,"
    .. "zone 3 string UTC optional,kind 4 .common.Stamp.Kind nil optional,marks 5 int32 nil packed")
  checks[#checks + 1] = is(none, 0)
  return all(table.unpack(checks))
end)

case("enum_queries", function()
  loaded()
  return all(is(pb.enum("shop.Color", "GREEN"), 2), is(math.type(pb.enum(".shop.Color", "RED")), "integer"),
    is(pb.enum("shop.Color", 1), "RED"), is(pb.enum("common.Stamp.Kind", 2), "MONO"),
    is(pb.enum("shop.Color", "BLUE"), nil), is(pb.enum("shop.Color", 9), nil), is(pb.enum("shop.Nope", 1), nil),
    is(pb.enum("shop.Color", 1.0), "RED"))
end)

-- Bytes written from the wire format by hand.
case("known_bytes", function()
  loaded()
  local rows = {
    { { id = 150 }, "089601" },
    { { delta = -1 }, "1001" },
    { { delta = math.mininteger }, "10ffffffffffffffffff01" },
    { { small = -1 }, "25ffffffff" },
    { { flags = -1 }, "28ffffffff0f" },
    { { flags = 4294967295 }, "28ffffffff0f" },
    { { id = -1 }, "08ffffffffffffffffff01" },
    { { mask = 1 }, "190100000000000000" },
    { { price = 1.0 }, "31000000000000f03f" },
    { { ratio = 1.5 }, "3d0000c03f" },
    { { paid = true }, "4001" },
    { { palette = { "RED", "GREEN", 7 } }, "6203010207" },
    { { words = { "a", "" } }, "6a01616a00" },
    { { cash = 3 }, "7803" },
    { { maybe = 0 }, "800100" },
    { { id = 0, paid = false, words = {} }, "" },
    { { id = "7" }, "0807" },
    { { id = 7.0 }, "0807" },
    { { tags = { k = 1 } }, "5205" .. "0a016b1001" },
    { { items = { { stamp = { seconds = 1 } } } }, "4a04" .. "3202" .. "0801" },
    { { unknown_key = 1, [1] = "x", id = 1 }, "0801" },
  }
  local checks = {}
  for i, r in ipairs(rows) do checks[#checks + 1] = is(i .. " " .. hex(pb.encode("shop.Order", r[1])), i .. " " .. r[2]) end
  return all(table.unpack(checks))
end)

local ORDER = {
  id = -1, delta = math.mininteger, mask = -1, small = -2147483648, flags = 4294967295,
  price = -0.125, ratio = 1.5, paid = true,
  items = {
    { name = "caf\195\169", count = -1, color = "GREEN", sizes = { math.maxinteger, math.mininteger, 0 },
      blob = "\0\255", stamp = { seconds = -1, nanos = 0 },
      notes = { { text = "a", replies = { { text = "b", replies = { { text = "c" } } } } } } },
    { name = "two", count = 0, color = "COLOR_NONE", blob = "" },
  },
  tags = { k = -2 },
  by_id = { [-4] = { name = "neg", count = 0, color = "COLOR_NONE", blob = "" } },
  palette = { "RED", "GREEN" }, words = { "x", "" }, card = "visa",
}

-- order.bin was encoded by protoc from order.txt: our decode of it is ORDER, and our encode of that
-- table gives protoc's bytes back.
case("decode_protoc_message", function()
  loaded()
  local bin = slurp("order.bin")
  local d = pb.decode("shop.Order", bin)
  return all(same(d, ORDER), is(hex(pb.encode("shop.Order", d)), hex(bin)))
end)

case("round_trip", function()
  loaded()
  local t = {
    id = 1, delta = -2, small = 3, flags = 4, price = 0.5, ratio = -2.0, paid = false, cash = -9, maybe = 0,
    items = { { name = "i", sizes = { 1, -1 }, notes = { { text = "n" }, { text = "" } }, color = 5 } },
    tags = { a = 1, b = 0 }, by_id = { [7] = {}, [8] = { name = "e" } }, palette = { 0, "GREEN", 2 },
  }
  local d = pb.decode(".shop.Order", pb.encode(".shop.Order", t))
  local want = {
    id = 1, delta = -2, mask = 0, small = 3, flags = 4, price = 0.5, ratio = -2.0, paid = false, cash = -9, maybe = 0,
    items = { { name = "i", count = 0, color = 5, blob = "", sizes = { 1, -1 },
      notes = { { text = "n" }, { text = "" } } } },
    tags = { a = 1, b = 0 },
    by_id = { [7] = { name = "", count = 0, color = "COLOR_NONE", blob = "" },
      [8] = { name = "e", count = 0, color = "COLOR_NONE", blob = "" } },
    palette = { "COLOR_NONE", "GREEN", "GREEN" },
  }
  return same(d, want)
end)

-- proto3 scalars come back with their defaults; proto2 fields only when they were set.
case("defaults", function()
  loaded()
  return all(
    same(pb.decode("shop.Item", ""), { name = "", count = 0, color = "COLOR_NONE", blob = "" }),
    same(pb.decode("common.Stamp", ""), {}),
    same(pb.decode("common.Stamp", pb.encode("common.Stamp", { nanos = 7, kind = "MONO" })), { nanos = 7, kind = "MONO" }),
    same(pb.decode("shop.Order"), pb.decode("shop.Order", "")))
end)

case("encode_errors", function()
  loaded()
  local rows = {
    { "shop.Nope", {}, "type 'shop.Nope' does not exist" },
    { "shop.Order", { id = "x" }, "integer expected for field 'id', got string" },
    { "shop.Order", { id = 1.5 }, "integer expected for field 'id', got number" },
    { "shop.Order", { paid = 1 }, "boolean expected for field 'paid', got number" },
    { "shop.Order", { price = {} }, "number expected for field 'price', got table" },
    { "shop.Order", { card = true }, "string expected for field 'card', got boolean" },
    { "shop.Order", { items = 1 }, "table expected for field 'items', got number" },
    { "shop.Order", { items = { 1 } }, "table expected for field 'items', got number" },
    { "shop.Order", { tags = { k = "v" } }, "integer expected for field 'value', got string" },
    { "shop.Order", { by_id = { x = {} } }, "integer expected for field 'key', got string" },
    { "shop.Order", { by_id = { [1] = 1 } }, "table expected for field 'value', got number" },
    { "shop.Order", { palette = { "BLUE" } }, "unknown enum value 'BLUE' for field 'palette'" },
    { "shop.Order", { small = 2 ^ 31 | 0 }, "out of range for field 'small'" },
    { "shop.Order", { flags = 4294967296 }, "out of range for field 'flags'" },
    { "shop.Order", { small = -2147483649 }, "out of range for field 'small'" },
    { "shop.Order", { palette = { 2147483648 } }, "out of range for field 'palette'" },
  }
  local checks = {}
  for i, r in ipairs(rows) do
    local ok, d = raises(r[3], pb.encode, r[1], r[2])
    checks[#checks + 1] = is(i .. " " .. tostring(ok) .. " " .. tostring(d), i .. " true nil")
  end
  -- argument errors, and the module still works after all of them
  checks[#checks + 1] = raises("bad argument #2", pb.encode, "shop.Order")
  checks[#checks + 1] = raises("bad argument #1", pb.encode, nil, {})
  checks[#checks + 1] = is(hex(pb.encode("shop.Order", { id = 1 })), "0801")
  return all(table.unpack(checks))
end)

-- The map key of a string-keyed map given a number: taken as its text, without disturbing the table walk.
case("number_map_key", function()
  loaded()
  local d = pb.decode("shop.Order", pb.encode("shop.Order", { tags = { [5] = 1, [6] = 2, x = 3 } }))
  return same(d.tags, { ["5"] = 1, ["6"] = 2, x = 3 })
end)

case("decode_errors", function()
  loaded()
  local good = pb.encode("shop.Order", { card = "visa" })
  return all(raises("bytes are not a valid 'shop.Order' message", pb.decode, "shop.Order", "\255\255"),
    raises("bytes are not a valid 'shop.Order' message", pb.decode, "shop.Order", good:sub(1, -2)),
    raises("bytes are not a valid 'shop.Item' message", pb.decode, "shop.Item", "\10\5ab"),
    raises("type '.shop.Nope' does not exist", pb.decode, ".shop.Nope", ""),
    raises("bad argument #2", pb.decode, "shop.Order", {}),
    is(pb.decode("shop.Order", good).card, "visa"))
end)

-- A table that holds itself, or nests deeper than the parser accepts (100 levels below the top), is refused.
case("nesting_limit", function()
  loaded()
  local loop = { text = "x" }
  loop.replies = { loop }
  local deep = { text = "0" }
  local cur = deep
  for i = 1, 100 do
    cur.replies = { { text = tostring(i) } }
    cur = cur.replies[1]
  end
  local bytes = pb.encode("shop.Item.Note", deep)
  local back = pb.decode("shop.Item.Note", bytes)
  local depth, c = 0, back
  while c.replies do depth, c = depth + 1, c.replies[1] end
  cur.replies = { { text = "too deep" } }
  return all(raises("nested too deep", pb.encode, "shop.Item.Note", loop), is(depth, 100),
    raises("nested too deep", pb.encode, "shop.Item.Note", deep),
    is(hex(pb.encode("shop.Item.Note", { text = "a" })), "0a0161"))
end)

-- A refused set leaves the loaded types as they were; the position is where it was refused (1-based).
case("load_failures", function()
  loaded()
  local clash = slurp("clash.pb")
  local rows = {
    { "garbage", false, 1 },
    { "\10\2xx", false, 1 },
    { SHOP:sub(1, 50), false, 1 },
    { "\18\0" .. SHOP, true, #SHOP + 3 },
    { clash, false, 1 },
    { SHOP .. clash, false, #SHOP + 1 },
    { SHOP .. "\255", false, #SHOP + 1 },
    { "", true, 1 },
  }
  local checks = {}
  for i, r in ipairs(rows) do
    local ok, pos = pb.load(r[1])
    checks[#checks + 1] = is(i .. " " .. tostring(ok) .. " " .. tostring(pos), i .. " " .. tostring(r[2]) .. " " .. r[3])
  end
  checks[#checks + 1] = is(pb.enum("shop.Color", "GREEN"), 2)
  checks[#checks + 1] = is(hex(pb.encode("shop.Order", { id = 1 })), "0801")
  return all(table.unpack(checks))
end)

case("loadfile", function()
  local ok, pos = pb.loadfile(rootpath .. "/shop.pb")
  local n, msg, code = pb.loadfile(rootpath .. "/no such.pb")
  local d1, d2 = pb.loadfile(rootpath)
  local f = io.open(rootpath .. "/bad.pb", "wb")
  f:write("garbage")
  f:close()
  local b1, b2 = pb.loadfile(rootpath .. "/bad.pb")
  return all(is(ok, true), is(pos, #SHOP + 1), is(n, nil), is(msg, rootpath .. "/no such.pb: No such file or directory"),
    is(code, 2), is(d1, nil), is(type(d2), "string"), is(b1, false), is(b2, 1),
    raises("bad argument #1", pb.loadfile, rootpath .. "/shop.pb\0x"), is(pb.type("shop.Order"), ".shop.Order"))
end)

-- A set without its imports loads; a field of a type never loaded refuses to encode until it is.
case("missing_imports", function()
  local ok = pb.load(slurp("shop_only.pb"))
  local unknown = pb.type("common.Stamp")
  local e1 = { raises("type of field 'stamp' is not loaded", pb.encode, "shop.Item", { stamp = { seconds = 1 } }) }
  local plain = pb.decode("shop.Item", pb.encode("shop.Item", { name = "x" })).name
  local again = pb.load(SHOP)
  return all(is(ok, true), is(unknown, nil), e1[1], is(plain, "x"), is(again, true),
    is(hex(pb.encode("shop.Item", { stamp = { seconds = 1 } })), "32020801"))
end)

case("clear", function()
  loaded()
  pb.clear("shop.Item")
  local gone = { pb.type("shop.Item"), pb.type("shop.Item.Note") }
  local kept = pb.type(".shop.Order")
  local e = raises("type of field 'items' is not loaded", pb.encode, "shop.Order", { items = { {} } })
  pb.clear(".common.Stamp.Kind")
  local kind = pb.type("common.Stamp.Kind")
  pb.clear("no.Such")
  local still = pb.type("shop.Order")
  pb.clear()
  local count = 0
  for _ in pb.types() do count = count + 1 end
  local ok = pb.load(SHOP)
  return all(is(#gone, 0), is(kept, ".shop.Order"), e, is(kind, nil), is(still, ".shop.Order"), is(count, 0),
    is(ok, true), is(pb.type("shop.Item"), ".shop.Item"))
end)

-- Finalizers that reload and clear the types run in the middle of decodes and encodes (the collector
-- runs at every allocation): the calls in progress keep reading the types they started with.
case("reload_during_calls", function()
  loaded()
  local bin = slurp("order.bin")
  collectgarbage("setpause", 0)
  collectgarbage("setstepmul", 1000)
  local reloads = 0
  local function bomb()
    setmetatable({}, { __gc = function() pb.clear() pb.load(SHOP) reloads = reloads + 1 end })
  end
  local ok = true
  for i = 1, 300 do
    for _ = 1, 5 do bomb() end
    local d = pb.decode("shop.Order", bin)
    ok = ok and same(d, ORDER) and pb.encode("shop.Order", d) == bin
  end
  collectgarbage("collect")
  return all(is(ok, true), is(reloads > 100, true))
end)

local function rss_kb()
  local f = io.open("/proc/self/statm")
  local pages = f:read("n") and f:read("n")
  f:close()
  return pages * 4
end

-- Under AddressSanitizer freed memory is held back, so the resident size says nothing there; its leak
-- check at exit takes the place of this measure.
local function sanitized()
  local f = io.open("/proc/self/maps")
  local maps = f:read("a")
  f:close()
  return maps:find("libasan", 1, true) ~= nil
end

-- Errors part-way through a call release what the call made: memory stays flat over many of them.
case("memory_flat", function()
  loaded()
  local bin = slurp("order.bin")
  local bad = { items = { { name = "x", sizes = { 1, 2, "three" } } } }
  local function round(n)
    for _ = 1, n do
      pcall(pb.encode, "shop.Order", bad)
      pcall(pb.decode, "shop.Order", bin:sub(1, -3))
      pb.decode("shop.Order", bin)
      pb.load(SHOP)
    end
    collectgarbage("collect")
  end
  round(2000)
  if sanitized() then return true end
  local before = rss_kb()
  round(20000)
  local grown = rss_kb() - before
  return is(grown < 2048, true), "grew " .. grown .. " kB"
end)

T.run()
