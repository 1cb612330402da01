-- c.sys in the unit-test role: facts, process and user lookups, hashing, the log setting, tmem handles,
-- the local command client and the address text conversions.
local T = dofile(rootpath .. "/cases.lua")
local case, is, all, none = T.case, T.is, T.all, T.none
local my_pid = T.my_pid
local S = require("c.sys")
local unix = require("socket.unix")
local serve = dofile(rootpath .. "/serve.lua")

local function popen_line(cmd)
  local f = io.popen(cmd)
  local line = f:read("l")
  return line, f
end

local function raises(f, ...)
  local ok, e = pcall(f, ...)
  return is(ok == false and tostring(e):find("bad argument #%d") ~= nil, true)
end

-- ---- fixed facts ----

case("fixed_facts", function()
  local info = S.show_sysinfo()
  local uname = {}
  for _, k in ipairs({ "s", "n", "r", "v", "m" }) do uname[#uname + 1] = (popen_line("uname -" .. k)) end
  return all(is(S.show_plugin_name(), "ostreld"), is(S.show_luav(), "\0\0\0\0"), is(S.show_endian(), "little"),
    is(S.is_crosscompile(), false), is(S.get_lua_signature(), "\27Lua"), is(S.get_lan_brifname(), ""),
    is(info.sysname, uname[1]), is(info.nodename, uname[2]), is(info.release, uname[3]),
    is(info.version, uname[4]), is(info.machine, uname[5]), none(S.sync()))
end)

case("user_hz_is_a_float", function()
  local hz = S.get_user_hz()
  return all(is(math.type(hz), "float"), is(hz, 100.0))
end)

case("mapped_paths", function()
  return all(is(S.get_mapped_path("/a/b"), "/a/b"), is(S.get_mapped_path(12), "12"),
    is(next(S.show_mapped_paths()), nil), raises(S.get_mapped_path), raises(S.get_mapped_path, {}))
end)

-- ---- bkdr_hash_mod ----

local function bkdr(text)
  local h = #text
  for i = 1, #text do h = (h * 131 + text:byte(i)) & 0xffffffff end
  return h
end

case("bkdr_hash_values", function()
  local h = bkdr("velnor")
  return all(is(S.bkdr_hash_mod("abc", 10), 8), is(S.bkdr_hash_mod("", 7), 1),
    is(S.bkdr_hash_mod("velnor", -1), h % 0xffffffff + 1), is(S.bkdr_hash_mod("velnor", 1), 1),
    is(S.bkdr_hash_mod(12345, 1000), S.bkdr_hash_mod("12345", 1000)),
    is(S.bkdr_hash_mod("velnor", 0x100000007), h % 7 + 1), is(S.bkdr_hash_mod("a\0b", 1 << 31), bkdr("a\0b") % (1 << 31) + 1))
end)

case("bkdr_hash_refused", function()
  return all(none(S.bkdr_hash_mod("abc", 10.0)), none(S.bkdr_hash_mod("abc", 0)), none(S.bkdr_hash_mod("abc", 1 << 32)),
    none(S.bkdr_hash_mod("abc")), none(S.bkdr_hash_mod("abc", 10, 1)), none(S.bkdr_hash_mod({}, 10)),
    none(S.bkdr_hash_mod("abc", "10")))
end)

-- ---- getpw ----

case("getpw_lookups", function()
  local r0, rn = S.getpw(0), S.getpw("root")
  return all(is(r0.pw_name, "root"), is(r0.pw_uid, 0), is(math.type(r0.pw_gid), "integer"), is(r0.pw_dir, "/root"),
    is(type(r0.pw_shell), "string"), is(type(r0.pw_passwd), "string"), is(type(r0.pw_gecos), "string"),
    is(rn.pw_uid, 0), is(next(S.getpw("no_such_user_h13")), nil), is(next(S.getpw(0.0)), nil),
    is(next(S.getpw(-2)), nil))
end)

case("getpw_refused", function()
  return all(none(S.getpw()), none(S.getpw(0, 1)), none(S.getpw(true)), none(S.getpw({})), none(S.getpw(nil)))
end)

-- ---- pidof ----

case("pidof_arguments", function()
  return all(none(S.pidof()), raises(S.pidof, "ut", nil), raises(S.pidof, {}), is(S.pidof("no_such_program_h13"), nil))
end)

case("pidof_keyword_in_own_arguments", function()
  -- this process runs as ut with the words "run pidof_keyword_in_own_arguments"
  return all(is(S.pidof("ut", "run pidof_keyword_in_own_arguments"), my_pid()),
    is(S.pidof("ut", "pidof_keyword_in_own_arguments "), my_pid()), is(math.type(S.pidof("ut")), "integer"))
end)

case("pidof_matches_name_and_keyword", function()
  -- two shells: the first without the marker, the second with it; a third holds the marker beyond the
  -- 499 bytes that are read of a command line
  local a, fa = popen_line("exec sh -c 'echo $$; sleep 30; :' h13a")
  local b, fb = popen_line("exec sh -c 'echo $$; sleep 30; :' h13b h13marker")
  local c, fc = popen_line("exec sh -c 'echo $$; sleep 30; :' " .. ("x"):rep(520) .. " h13far")
  local got = { S.pidof("sh", "h13marker"), S.pidof("ut", "h13marker"), S.pidof("sh", "h13far"),
    S.pidof("sleep", "h13marker") }
  os.execute("pkill -P " .. a .. "; pkill -P " .. b .. "; pkill -P " .. c)
  fa:close()
  fb:close()
  fc:close()
  return all(is(got[1], tonumber(b)), is(got[2], nil), is(got[3], nil), is(got[4], nil))
end)

-- ---- set_log ----

case("set_log_level_gates_lines", function()
  S.set_log("fatal")
  S.tmem_malloc("x")  -- an error line, below the level
  S.set_log("error")
  S.set_log("INFO")   -- no such level: stays at error
  S.malloc_trim()     -- its lookup line is at warn: not written
  return raises(S.set_log)
end)

case("set_log_file_and_back", function()
  local file = rootpath .. "/case.log"
  os.remove(file)
  S.set_log("warn", file)
  S.tmem_malloc("to the file")
  S.set_log("verbose", file)  -- the file is taken, the level stays
  S.tmem_malloc(1.5)
  S.set_log("warn", {})       -- not a string: no file, back to standard output
  local f = io.open(file)
  local text = f and f:read("a") or ""
  if f then f:close() end
  local _, lines = text:gsub("%]%[error%]%[tmem_malloc%]: wrong format\n", "")
  S.tmem_malloc()
  return is(lines, 2)
end, { log = "[error][tmem_malloc]: wrong format" })

-- ---- malloc_trim ----

case("malloc_trim_looked_up_once", function()
  return all(none(S.malloc_trim()), none(S.malloc_trim()))
end, { log = { "[warn][lsys_malloc_trim]: get malloc_trim(0x", "[info][lsys_malloc_trim]: trim memory" } })

-- ---- tmem ----

case("tmem_blocks", function()
  local h0, h5 = S.tmem_malloc(0), S.tmem_malloc(5)
  local checks = { is(type(h0), "userdata"), is(type(h5), "userdata"), none(S.tmem_free(h5)), none(S.tmem_free(h5)),
    none(S.tmem_free(h0)), none(S.tmem_free()), none(S.tmem_free(h0, h5)) }
  return all(table.unpack(checks))
end)

case("tmem_failed_block", function()
  local h = S.tmem_malloc(-1)
  local big = S.tmem_malloc(1 << 31)  -- low 32 bits as a signed int: negative
  S.tmem_free(h)
  S.tmem_free(big)
  return all(is(type(h), "userdata"), is(type(big), "userdata"))
end, { log = { "[error][tmem_malloc]: tmem malloc(-1) failed", "tmem malloc(-2147483648) failed" } })

case("tmem_wrong_format", function()
  return all(none(S.tmem_malloc()), none(S.tmem_malloc("5")), none(S.tmem_malloc(1.5)), none(S.tmem_malloc(1, 2)))
end, { log = "[error][tmem_malloc]: wrong format" })

-- Any other userdata is left alone: freeing a file handle's memory would crash the next write.
case("tmem_free_ignores_other_userdata", function()
  local f = io.tmpfile()
  S.tmem_free(f)
  S.tmem_free(io.stdout)
  S.tmem_free(unix.stream())
  S.tmem_free("x")
  f:write("still mine")
  f:seek("set")
  local text = f:read("a")
  f:close()
  return is(text, "still mine")
end)

-- ---- lcmd_client ----

-- The client blocks this thread, so the server is a second ut process running the helper case below.
local function with_helper(fn)
  local dir = os.tmpname()
  os.remove(dir)
  os.execute("mkdir " .. dir)
  local helper = io.popen("H13_SERVE=" .. dir .. " " .. rootpath .. "/ut run lcmd_client_helper")
  for _ = 1, 500 do
    if io.open(dir .. "/ready") then break end
    require("socket.core").sleep(0.01)
  end
  local a, b = fn(dir)
  helper:close()
  local f = io.open(dir .. "/request")
  local req = f and f:read("a")
  if f then f:close() end
  os.execute("rm -rf " .. dir)
  return a, b, req
end

case("lcmd_client_helper", function()
  local dir = os.getenv("H13_SERVE")
  if not dir then return false, "H13_SERVE names no directory" end
  local server = serve.listen(dir .. "/.__scli", 4)
  io.open(dir .. "/ready", "w"):close()
  server:settimeout(10)
  local _, req = serve.one(server, function() return '{"ret":0}' end, 10)
  local f = io.open(dir .. "/request", "w")
  f:write(req)
  f:close()
  return true
end, { helper = true })

case("lcmd_client_three_words", function()
  local r, e, req = with_helper(function(dir) return S.lcmd_client(dir, "a", 5, '{"k":1}') end)
  return all(is(r, '{"ret":0}'), is(e, nil), is(req, '{"k":1,"subtype":"a","action":"5"}'))
end)

case("lcmd_client_words_stop_at_a_non_string", function()
  local r, e, req = with_helper(function(dir) return S.lcmd_client(dir, "a", {}, "b") end)
  return all(is(r, '{"ret":0}'), is(e, nil), is(req, '{"action":"a"}'))
end)

case("lcmd_client_failures", function()
  local r, e = S.lcmd_client("/nonexistent_h13", "sys", "get_info")
  local r2, e2 = S.lcmd_client("/nonexistent_h13", "a", "b", "not json")
  return all(none(S.lcmd_client("/tmp")), none(S.lcmd_client({}, "a")), none(S.lcmd_client("/tmp", {})),
    is(r, nil), is(type(e) == "string" and e:find("Failed to connect path /nonexistent_h13/.__scli", 1, true) ~= nil, true),
    is(r2, nil), is(e2, "failed to json parse"))
end)

-- ---- address texts ----

case("shorten_ipv6", function()
  return all(is(S.shorten_ipv6("2001:0db8:0000:0000:0000:0000:0000:0001"), "2001:db8::1"),
    is(S.shorten_ipv6("FE80:0:0:0:0:0:0:1"), "fe80::1"), is(S.shorten_ipv6("::"), "::"),
    none(S.shorten_ipv6("10.0.0.1")), none(S.shorten_ipv6("")), raises(S.shorten_ipv6))
end)

case("hexaddr2str", function()
  local cases = {
    { "0100007F", "127.0.0.1" }, { "0100007f", "127.0.0.1" }, { "00000000", "0.0.0.0" }, { "zzzzzzzz", "0.0.0.0" },
    { "0102A8C0", "192.168.2.1" },
    { "00000000000000000000000001000000", "::1" },
    { "B80D0120000000000000000001000000", "2001:db8::1" },
  }
  local checks = {}
  for i, c in ipairs(cases) do checks[i] = is(S.hexaddr2str(c[1]), c[2]) end
  for _, bad in ipairs({ "123", "", "0100007F0", ("0"):rep(31) }) do checks[#checks + 1] = none(S.hexaddr2str(bad)) end
  checks[#checks + 1] = raises(S.hexaddr2str, nil)
  return all(table.unpack(checks))
end)

case("interface_queries_refuse_unknown_names", function()
  return all(none(S.get_ipmask("no_such_if0")), none(S.get_ifindex("no_such_if0")), none(S.get_mac("no_such_if0")),
    none(S.get_ifindex(("x"):rep(40))), raises(S.get_ipmask), raises(S.get_mac, {}), raises(S.get_ifindex))
end, { log = "[error][lsys_getmac]: failed to get mac from no_such_if0" })

T.run()
