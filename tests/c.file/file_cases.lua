-- Cases for c.file, each run alone by the engine's unit-test role in a fresh stage (the working directory
-- and rootpath).
local F = require("c.file")
local T = dofile(rootpath .. "/cases.lua")
local case, is, all = T.case, T.is, T.all

local function path(name) return rootpath .. "/" .. name end
local function put(name, content)
  local f = assert(io.open(path(name), "wb"))
  f:write(content)
  f:close()
end
local function get(name)
  local f = io.open(path(name), "rb")
  if not f then return nil end
  local s = f:read("a")
  f:close()
  return s
end
-- Bytes that differ at every position, so that a copy from the wrong offset shows.
local function bytes(n)
  local t = {}
  for i = 0, n - 1 do t[#t + 1] = string.char((i * 7 + i // 256) % 256) end
  return table.concat(t)
end
local KEEP = "destination kept"

case("access_dir", function()
  put("plain", "x")
  lfs.mkdir(path("42"))
  return all(is(F.access_dir(rootpath), true), is(F.access_dir(path("plain")), false),
    is(F.access_dir(path("missing")), false), is(F.access_dir(rootpath, rootpath), false),
    is(F.access_dir(), false), is(F.access_dir({}), false), is(F.access_dir(42), true),
    is(F.access_dir(rootpath .. "\0/plain"), false))
end)

-- { name, source size, src_offset (nil: two arguments), first byte copied (nil: refused) }
local copies = {
  { "whole", 10, nil, 0 },
  { "offset_inside", 10, 5, 5 },
  { "offset_at_size", 10, 10, nil },
  { "offset_beyond_size", 10, 11, nil },
  { "offset_negative", 10, -3, 0 },
  { "offset_float_ignored", 10, 5.0, 0 },
  { "offset_last_byte", 10, 9, 9 },
  { "offset_second_chunk", 1000, 300, 300 },
  { "offset_chunk_end", 1000, 256, 256 },
  { "offset_before_chunk_end", 1000, 255, 255 },
  { "several_chunks", 5000, 0, 0 },
  -- Not cut to its low 32 bits: 2^32 + 5 is beyond a 10-byte file, not offset 5.
  { "offset_beyond_32_bits", 10, (1 << 32) + 5, nil },
  { "offset_negative_low_bits", 10, (1 << 32) - 3, nil },
}
for _, c in ipairs(copies) do
  case("copy_" .. c[1], function()
    local src = bytes(c[2])
    put("src", src)
    local ok
    if c[3] == nil then ok = F.copy_file(path("src"), path("dst"))
    else ok = F.copy_file(path("src"), path("dst"), c[3]) end
    if c[4] == nil then return all(is(ok, false), is(get("dst"), nil)) end
    return all(is(ok, true), is(get("dst"), src:sub(c[4] + 1)), is(get("src"), src))
  end)
end

case("copy_empties_longer_destination", function()
  put("src", "abc")
  put("dst", "0123456789")
  return all(is(F.copy_file(path("src"), path("dst")), true), is(get("dst"), "abc"))
end)

-- A source that grows while it is copied (a log file): the copy ends at the size it measured. The writer
-- appends 64 MiB in 1 MiB writes, far faster than 256-byte reads; the copy starts once it is under way.
case("copy_growing_source", function()
  local MIB = 1 << 20
  put("src", ("L"):rep(MIB))
  local writer = io.popen("dd if=/dev/zero bs=1M count=64 oflag=append conv=notrunc of='" .. path("src") ..
    "' 2>/dev/null; echo done")
  local deadline = os.time() + 10
  while lfs.attributes(path("src"), "size") < 2 * MIB and os.time() < deadline do end
  local ok = F.copy_file(path("src"), path("dst"))
  local copied = lfs.attributes(path("dst"), "size")
  local done = writer:read("a")
  writer:close()
  local final = lfs.attributes(path("src"), "size")
  local dst = get("dst")
  return all(is(ok, true), is(done, "done\n"), is(final, 65 * MIB), is(copied > 2 * MIB - 1, true),
    is(copied < final, true), is(dst:sub(1, MIB), ("L"):rep(MIB)), is(dst:find("[^%z]", MIB + 1), nil))
end)

-- The source grows once the copy has begun (its destination is no longer empty, so the size is taken),
-- and its size is not a multiple of the 256-byte read: the last read must stop at that size, not take
-- the appended bytes that are there by then. The watcher is a shell busy-waiting on the destination
-- (test and printf are built in); it reports the destination's size after it appended, which shows
-- the append landed before the copy ended.
case("copy_grows_during_copy_odd_size", function()
  local size = (8 << 20) + 100
  local src = bytes(4099):rep(size // 4099 + 1):sub(1, size)
  put("src", src)
  local watcher = io.popen("cd '" .. rootpath .. "' && while [ ! -s dst ]; do :; done;" ..
    " printf '%01000d' 0 >> src; stat -c %s dst")
  local ok = F.copy_file(path("src"), path("dst"))
  local seen = tonumber(watcher:read("a"))
  watcher:close()
  local dst = get("dst")
  return all(is(ok, true), is(seen < size, true), is(lfs.attributes(path("src"), "size"), size + 1000),
    is(#dst, size), is(dst == src, true))
end)

case("copy_number_paths", function()
  put("12", "twelve")
  return all(is(F.copy_file(12, 34), true), is(get("34"), "twelve"))
end)

-- Refused copies leave an existing destination as it was.
local refused = {
  { "empty_source", function() put("src", "") end },
  { "missing_source", function() end },
  { "directory_source", function() lfs.mkdir(path("src")) end },
  { "fifo_source", function() os.execute("mkfifo " .. path("src")) end },
  { "dangling_link_source", function() lfs.link(path("nowhere"), path("src"), true) end },
}
for _, r in ipairs(refused) do
  case("copy_refused_" .. r[1], function()
    r[2]()
    put("dst", KEEP)
    return all(is(F.copy_file(path("src"), path("dst")), false), is(get("dst"), KEEP))
  end)
end

-- The destination is the source itself: refused, and the file keeps its content.
local selves = {
  { "same_path", function() return path("src") end },
  { "other_spelling", function() return rootpath .. "/./src" end },
  { "hard_link", function() lfs.link(path("src"), path("hl")) return path("hl") end },
  { "symbolic_link", function() lfs.link(path("src"), path("sl"), true) return path("sl") end },
}
for _, s in ipairs(selves) do
  case("copy_onto_itself_" .. s[1], function()
    put("src", "precious")
    local dst = s[2]()
    return all(is(F.copy_file(path("src"), dst), false), is(get("src"), "precious"))
  end)
end

case("copy_bad_arguments", function()
  put("src", "abc")
  return all(is(F.copy_file(path("src")), false), is(F.copy_file(), false),
    is(F.copy_file(path("src"), {}), false), is(F.copy_file(nil, path("dst")), false),
    is(F.copy_file(path("src"), path("dst") .. "\0x"), false), is(get("dst"), nil))
end)

case("copy_into_missing_directory", function()
  put("src", "abc")
  return is(F.copy_file(path("src"), path("nodir/dst")), false)
end)

case("copy_write_error", function()
  put("src", bytes(600))
  return is(F.copy_file(path("src"), "/dev/full"), false)
end)

case("copy_to_unread_fifo_refused", function()
  put("src", "abc")
  os.execute("mkfifo " .. path("dst"))
  return is(F.copy_file(path("src"), path("dst")), false)
end)

T.run()
