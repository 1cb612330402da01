-- pb's type database across loads: extensions loaded before their message, files loaded again (skipped when
-- unchanged, read when changed, forgotten by a clear or by another file defining their types), versions
-- written afresh (a kind that changes, dead records piling up), a hook that loads while a decode goes on.
local pb = require("pb")
local P = dofile(rootpath .. "/pbt.lua")
local T = P.T
local case, is, all = T.case, T.is, T.all
local same, hex, join = P.same, P.hex, P.join

local function field_names(typename)
  local got = {}
  for _, f in ipairs(P.fields(typename)) do got[#got + 1] = f.name .. "=" .. f.number .. ":" .. f.type end
  return table.concat(got, ",")
end

local function types()
  local got = {}
  for name in pb.types() do got[#got + 1] = name end
  table.sort(got)
  return table.concat(got, ",")
end

-- The version of the database in force: a load that skips every file of its set keeps it, one that reads a
-- file makes the next.
local function version() return debug.getuservalue(pb.state()) end

-- Loads a set and says whether it read a file of it or skipped them all.
local function load_read(set)
  local before = version()
  assert(pb.load(set))
  return rawequal(version(), before) and "skipped" or "read"
end

-- A FileDescriptorProto's text holding one message of one field each: messages is { Name = "field:type=number" }.
local function one_file(name, package, messages, extra)
  local parts = { string.format("file { name: %q package: %q", name, package) }
  for mname, field in pairs(messages) do
    local fname, ftype, number = field:match("(%w+):(%w+)=(%d+)")
    parts[#parts + 1] = string.format(
      "message_type { name: %q field { name: %q number: %s label: LABEL_OPTIONAL type: TYPE_%s } }", mname, fname,
      number, ftype:upper())
  end
  return table.concat(parts, "\n") .. (extra or "") .. " }"
end

local LATER = { a = 7, note = "n", marks = { 1, 2 }, box = { v = 3 } }
local LATER_TEXT = 'a: 7 [lt.note]: "n" [lt.marks]: 1 [lt.marks]: 2 [lt.Box.box] { v: 3 }'

-- Extensions of a message that is not loaded yet are attached when it arrives: in the field queries, on
-- encode (protoc's bytes) and on decode.
case("extension_before_its_message", function()
  P.load("later_ext.pb")
  local before = { P.jt(pb.type("lt.Later")), P.jt(pb.field("lt.Later", "note")), join(pb.type("lt.Box")) }
  P.load("later.pb")
  local want = P.encode_text("later_ext.proto", "lt.Later", LATER_TEXT)
  return all(is(before[1], ""), is(before[2], ""), is(before[3], ".lt.Box Box message"),
    is(field_names("lt.Later"), "a=1:int32,note=100:string,marks=101:int32,box=102:.lt.Box"),
    is(join(pb.field("lt.Later", 102)), "box 102 .lt.Box nil optional"),
    is(hex(pb.encode("lt.Later", LATER)), hex(want)), same(pb.decode("lt.Later", want), LATER))
end)

-- A message loaded again keeps the extensions loaded for it, whichever came first; a field of the new
-- definition with an extension's number or name wins.
case("extensions_kept_when_the_message_is_loaded_again", function()
  local rows = {
    { "extensions first", { "later_ext.pb", "later.pb", "later_v2.pb" } },
    { "message first", { "later.pb", "later_ext.pb", "later_v2.pb" } },
    { "back to the first", { "later_ext.pb", "later_v2.pb", "later.pb" } },
  }
  local checks = {}
  for _, r in ipairs(rows) do
    pb.clear()
    P.load(table.unpack(r[2]))
    local t = { a = 1, note = "x", box = { v = 2 } }
    if r[2][3] == "later_v2.pb" then t.b = "s" end
    checks[#checks + 1] = same(pb.decode("lt.Later", pb.encode("lt.Later", t)), t)
    checks[#checks + 1] = is(r[1] .. ": " .. tostring(pb.field("lt.Later", "marks")), r[1] .. ": marks")
  end
  local clash = P.descriptor_set([[file { name: "clash.proto" package: "lt" message_type { name: "Later"
    field { name: "note" number: 5 label: LABEL_OPTIONAL type: TYPE_INT64 }
    field { name: "n101" number: 101 label: LABEL_OPTIONAL type: TYPE_BOOL } } }]])
  assert(pb.load(clash))
  checks[#checks + 1] = is(field_names("lt.Later"), "note=5:int64,n101=101:bool,box=102:.lt.Box")
  return all(table.unpack(checks))
end)

-- A file loaded again unchanged is skipped; changed, it is read. A clear, or another file defining a type
-- of it, makes it read again the next time. Each step says whether the load read or skipped.
case("files_loaded_again", function()
  local v1, v2 = P.slurp("merge_v1.pb"), P.slurp("merge_v2.pb")
  local other = P.descriptor_set([[file { name: "other.proto" package: "mg" message_type { name: "A"
    field { name: "q" number: 7 label: LABEL_OPTIONAL type: TYPE_BOOL } } }]])
  local dup_q = [[file { name: "dup.proto" package: "mg" message_type { name: "A"
    field { name: "q" number: 7 label: LABEL_OPTIONAL type: TYPE_BOOL } } }]]
  local dup_r = dup_q:gsub('"q" number: 7', '"r" number: 8')
  local steps = {
    { "first", v1, "x=1:int32,y=2:string", "read" },
    { "again", v1, "x=1:int32,y=2:string", "skipped" },
    { "changed", v2, "x=1:string,z=3:int64", "read" },
    { "changed back", v1, "x=1:int32,y=2:string", "read" },
    { "and again", v1, "x=1:int32,y=2:string", "skipped" },
    { "another file", other, "q=7:bool", "read" },
    { "first file again", v1, "x=1:int32,y=2:string", "read" },
    { "the other file again", other, "q=7:bool", "read" },
    { "the other file once more", other, "q=7:bool", "skipped" },
    { "clear then again", v1, "x=1:int32,y=2:string", "read", function() pb.clear("mg.A") end },
    { "clear a field then again", v1, "x=1:int32,y=2:string", "read", function() pb.clear("mg.A", "y") end },
    { "clear another type then again", v1, "x=1:int32,y=2:string", "read", function() pb.clear("mg.B") end },
    { "a file", P.descriptor_set(dup_q), "q=7:bool", "read" },
    { "its name twice in one set, itself last", P.descriptor_set(dup_r .. dup_q), "q=7:bool", "read" },
    { "that set again", P.descriptor_set(dup_r .. dup_q), "q=7:bool", "read" },
    { "the file alone", P.descriptor_set(dup_q), "q=7:bool", "read" },
    { "the file alone again", P.descriptor_set(dup_q), "q=7:bool", "skipped" },
  }
  local got, want = {}, {}
  for i, s in ipairs(steps) do
    if s[5] then s[5]() end
    local before = version()
    local r = join(pb.load(s[2]))
    local how = rawequal(version(), before) and "skipped" or "read"
    got[i] = s[1] .. ": " .. r .. " " .. how .. " " .. field_names("mg.A")
    want[i] = s[1] .. ": true " .. (#s[2] + 1) .. " " .. s[4] .. " " .. s[3]
  end
  return all(is(table.concat(got, "; "), table.concat(want, "; ")), is(types(), ".mg.A,.mg.B,.mg.E"),
    is(hex(pb.encode("mg.B", { a = { q = true } })), "0a023801"))
end)

-- A changed file of the same name and the same length is read: its only change, the type of its last field,
-- is in its last byte, which falls in the bytes after its last whole eight.
case("changed_file_of_the_same_length", function()
  local function set(ftype, pad) return P.descriptor_set(one_file("same.proto", "sl" .. pad, { M = "a:" .. ftype .. "=1" })) end
  local pad = ""
  while (#set("int32", pad) - 2) % 8 == 0 do pad = pad .. "x" end
  local first, changed = set("int32", pad), set("sint32", pad)
  assert(#first < 130 and #first == #changed and first:sub(1, -2) == changed:sub(1, -2) and first ~= changed)
  local got = {}
  for _, s in ipairs({ first, changed, changed, first }) do
    local how = load_read(s)
    got[#got + 1] = how .. " " .. P.jt(pb.field("sl" .. pad .. ".M", "a")) .. " " .. hex(pb.encode("sl" .. pad .. ".M", { a = -1 }))
  end
  return is(table.concat(got, "; "), table.concat({ "read a 1 int32 nil optional 08ffffffffffffffffff01",
    "read a 1 sint32 nil optional 0801", "skipped a 1 sint32 nil optional 0801",
    "read a 1 int32 nil optional 08ffffffffffffffffff01" }, "; "))
end)

-- A file whose type another file defined again is read when it comes again, however the version that
-- redefined it was written: over the last one, afresh because a type changed its kind, compacted because
-- dead records piled up, or with both files in one set.
case("redefined_files_read_again", function()
  local a_text = one_file("ra.proto", "rd", { T = "a:int32=1", K = "k:int32=1" })
  local a = P.descriptor_set(a_text)
  local b = one_file("rb.proto", "rd", { T = "b:string=2" })
  local b_kind = P.descriptor_set(one_file("rb.proto", "rd", { T = "b:string=2" },
    ' enum_type { name: "K" value { name: "K0" number: 0 } }'))
  -- a type of many fields, then the same file with one field: the next load has more dead records than live
  local wide = { 'file { name: "wide.proto" package: "rw" message_type { name: "W"' }
  for i = 1, 4200 do
    wide[#wide + 1] = string.format('field { name: "f%d" number: %d label: LABEL_OPTIONAL type: TYPE_INT32 }', i, i)
  end
  local wide_set = P.descriptor_set(table.concat(wide, "\n") .. "} }")
  local narrow = one_file("wide.proto", "rw", { W = "g:int32=1" })
  local rows = {
    { "over the last version", { a, P.descriptor_set(b) } },
    { "a kind that changes", { a, b_kind } },
    { "compacted", { a, wide_set, P.descriptor_set(b .. narrow) } },
    { "both in one set", { P.descriptor_set(a_text .. b) } },
  }
  local got, want = {}, {}
  for i, r in ipairs(rows) do
    pb.clear()
    for _, set in ipairs(r[2]) do assert(pb.load(set)) end
    local redefined = field_names("rd.T")
    local how = load_read(a)
    got[i] = r[1] .. ": " .. redefined .. " then " .. how .. " " .. field_names("rd.T") .. " " .. select(3, pb.type("rd.K"))
    want[i] = r[1] .. ": b=2:string then read a=1:int32 message"
  end
  return is(table.concat(got, "; "), table.concat(want, "; "))
end)

-- Loaded again unchanged, every file is skipped: files of one package each keep their own record, and the
-- earlier ones are found after the file table has grown.
case("unchanged_files_skipped_among_many", function()
  local texts = {}
  for i = 1, 40 do texts[i] = one_file("f" .. i .. ".proto", "fp", { ["T" .. i] = "v:int32=" .. i }) end
  local together = P.descriptor_set(table.concat(texts, "\n"))
  -- each file of the set as a set of its own: its record, tag 1 and a length of one byte
  local sets, at = {}, 1
  while at <= #together do
    sets[#sets + 1] = together:sub(at, at + 1 + together:byte(at + 1))
    at = at + 2 + together:byte(at + 1)
  end
  assert(#sets == 40 and table.concat(sets) == together)
  local first, again = {}, {}
  for i = 1, 40 do first[i] = load_read(sets[i]) end
  for i = 1, 40 do again[i] = i .. " " .. load_read(sets[i]) end
  return all(is(table.concat(first, ","), ("read,"):rep(39) .. "read"),
    is(table.concat(again, ","), (table.concat(again, ","):gsub("read", "skipped"))),
    is(load_read(together), "skipped"), is(hex(pb.encode("fp.T1", { v = 1 })), "0801"),
    is(hex(pb.encode("fp.T40", { v = 1 })), "c00201"))
end)

-- A type defined again as another kind: fields elsewhere that named it as the old kind are left out, as when
-- both came in one load.
case("a_kind_that_changes", function()
  local user = P.descriptor_set([[file { name: "user.proto" package: "kc" message_type { name: "M"
    field { name: "e" number: 1 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".kc.E" }
    field { name: "m" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".kc.N" }
    field { name: "i" number: 3 label: LABEL_OPTIONAL type: TYPE_INT32 } } }]])
  local e_as_message = P.descriptor_set([[file { name: "e.proto" package: "kc"
    message_type { name: "E" field { name: "v" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 } }
    message_type { name: "N" field { name: "w" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 } } }]])
  assert(pb.load(user))
  local before = field_names("kc.M")
  assert(pb.load(e_as_message))
  return all(is(before, "e=1:.kc.E,m=2:.kc.N,i=3:int32"), is(field_names("kc.M"), "m=2:.kc.N,i=3:int32"),
    is(hex(pb.encode("kc.M", { m = { w = 1 }, i = 2 })), "120208011802"), is(pb.field("kc.E", "v"), "v"))
end)

-- A proto3 list declared [packed = false] stays unpacked, and the others packed, after a later change
-- takes its type up again: a field of it cleared, an extension added to it, a version written afresh.
case("unpacked_list_stays_unpacked", function()
  local ext = P.descriptor_set([[file { name: "more.proto" package: "k3x"
    extension { name: "more" extendee: ".k3.All" number: 200 label: LABEL_OPTIONAL type: TYPE_INT32 } }]])
  local enum = P.descriptor_set([[file { name: "kx.proto" package: "kx" enum_type { name: "E" value { name: "Z" number: 0 } } }]])
  local message = P.descriptor_set(one_file("kx.proto", "kx", { E = "v:int32=1" }))
  local rows = {
    { "as loaded", function() end },
    { "a field cleared", function() pb.clear("k3.All", "opt") end },
    { "an extension added", function() assert(pb.load(ext)) end },
    { "written afresh", function() assert(pb.load(enum) and pb.load(message)) end },
  }
  local got, want = {}, {}
  for i, r in ipairs(rows) do
    pb.clear()
    P.load("kinds.pb")
    r[2]()
    got[i] = r[1] .. ": " .. hex(pb.encode("k3.All", { unpacked = { 1, 2 } })) .. " " .. hex(pb.encode("k3.All", { ri32 = { 1, 2 } }))
      .. " " .. P.jt(pb.field("k3.All", "unpacked"))
    want[i] = r[1] .. ": b00201b00202 aa01020102 unpacked 38 int32 nil repeated"
  end
  return is(table.concat(got, "; "), table.concat(want, "; "))
end)

-- Many loads that each replace types: the versions written afresh on the way keep every type, the ones
-- loaded once at the start included.
case("many_loads", function()
  P.load("shop.pb", "later_ext.pb", "later.pb", "merge_v1.pb")
  local order = P.slurp("order.bin")
  local decoded = pb.decode("shop.Order", order)
  local all_types = types()
  local v1, v2 = P.slurp("merge_v1.pb"), P.slurp("merge_v2.pb")
  for i = 1, 2000 do assert(pb.load(i % 2 == 1 and v2 or v1)) end
  local later = pb.encode("lt.Later", LATER)
  return all(same(pb.decode("shop.Order", order), decoded), is(types(), all_types),
    is(field_names("mg.A"), "x=1:int32,y=2:string"),
    is(hex(later), hex(P.encode_text("later_ext.proto", "lt.Later", LATER_TEXT))))
end)

-- Versions dropped by loads and clears are collected as fast as they come, though their memory is outside
-- Lua's heap: of 300 versions of a schema of 100 messages, few are left uncollected.
case("dropped_versions_collected", function()
  local parts = { 'file { name: "wide.proto" package: "wd"' }
  for i = 1, 100 do
    parts[#parts + 1] = string.format('message_type { name: "M%d"', i)
    for k = 1, 8 do
      parts[#parts + 1] = string.format('field { name: "f%d" number: %d label: LABEL_OPTIONAL type: TYPE_STRING }', k, k)
    end
    parts[#parts + 1] = "}"
  end
  local set = P.descriptor_set(table.concat(parts, "\n") .. "}")
  local alive = setmetatable({}, { __mode = "k" })
  for _ = 1, 300 do
    pb.clear()
    assert(pb.load(set))
    alive[debug.getuservalue(pb.state())] = true
  end
  local n = 0
  for _ in pairs(alive) do n = n + 1 end
  return all(is(n < 60, true), is(hex(pb.encode("wd.M100", { f8 = "x" })), "420178"))
end)

-- A hook that loads a new definition while a decode goes on: the decode finishes with the types it began
-- with; the next one uses the new ones.
case("hook_that_loads", function()
  P.load("merge_v1.pb")
  local v2 = P.slurp("merge_v2.pb")
  local bytes = pb.encode("mg.B", { a = { x = 5 } }) .. pb.encode("mg.B", { a = { y = "s" } })
  pb.option("enable_hooks")
  pb.hook("mg.A", function() assert(pb.load(v2)) end)
  local first = pb.decode("mg.B", bytes)
  pb.hook("mg.A", nil)
  pb.option("disable_hooks")
  return all(same(first, { a = { x = 5, y = "s" } }), is(field_names("mg.A"), "x=1:string,z=3:int64"),
    same(pb.decode("mg.B", pb.encode("mg.B", { a = { x = "t" } })), { a = { x = "t", z = 0 } }))
end)

T.run()
