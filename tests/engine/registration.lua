-- Every module a state gets, in registration order (library modules pre-loaded first), with the keys of
-- its table and their types. Ours must have exactly these keys; a library module at least these, the rest
-- being the library's own. check() holds the state it runs in against the table both ways: each module is
-- in package.loaded under its name, require gives that same table, and no global holds it; and whatever
-- else package.loaded or package.preload holds is one of the standard libraries, each also a global.
local F, S, U, N, T = "function", "string", "userdata", "number", "table"

local function fns(...)
  local t = {}
  for _, k in ipairs({ ... }) do t[k] = F end
  return t
end

local function with(t, extra)
  for k, v in pairs(extra) do t[k] = v end
  return t
end

local MODULES = {
  { "cjson", lib = true, keys = with(fns("encode", "decode", "new", "encode_sparse_array"), { null = U }) },
  { "pcap", keys = with(fns("open_live", "open_live_immediate", "secs2tv", "tv2secs"), { _LIB_VERSION = S }) },
  { "socket.core", lib = true,
    keys = with(fns("tcp", "tcp4", "tcp6", "udp", "udp4", "udp6", "select", "sleep", "gettime", "connect"),
      { _VERSION = S, _SETSIZE = N, dns = T }) },
  { "socket.unix", lib = true, keys = fns("stream", "dgram", "tcp", "udp") },
  { "mime.core", lib = true, keys = with(fns("b64", "unb64", "qp", "unqp", "eol", "dot", "wrp", "qpwrp"), { _VERSION = S }) },
  { "pb", keys = fns("load", "loadfile", "encode", "decode", "clear", "types", "type", "fields", "field", "typefmt",
    "enum", "defaults", "hook", "encode_hook", "option", "state", "tohex", "fromhex", "result", "pack", "unpack") },
  { "c.kernel", keys = fns("call", "get_engine", "read", "send", "set_engine") },
  { "c.regex", keys = fns("match") },
  { "c.sys", keys = fns("bkdr_hash_mod", "get_ifindex", "get_ipmask", "get_lan_brifname", "get_lua_signature",
    "get_mac", "get_mapped_path", "get_route", "get_user_hz", "getifaddrs", "getpw", "hexaddr2str", "is_crosscompile",
    "lcmd_client", "malloc_trim", "pidof", "reboot", "set_log", "shorten_ipv6", "show_endian", "show_luav",
    "show_mapped_paths", "show_plugin_name", "show_sysinfo", "sync", "tmem_free", "tmem_malloc") },
  { "c.thread", keys = fns("cancel", "gettid", "isalive", "msgflush", "msgrecv", "msgsend", "msgshow", "run", "self",
    "show_run_allcnt") },
  { "c.time", keys = fns("get_uptime", "gettimeofday") },
  { "c.file", keys = fns("access_dir", "copy_file") },
  { "c.crypto", keys = fns("decrypt", "encrypt", "gcm_decrypt", "gcm_encrypt", "gunzip", "hkdf", "hkdf_expand",
    "hkdf_extract", "hmac", "md5", "md5sum", "sha1", "unzip", "zip") },
  { "c.ssl", keys = fns("wrap") },
  { "c.capi", keys = fns("close_log", "get_dev_info", "get_device_mac", "get_inform_data", "get_kvr_info",
    "get_lan_brifname", "get_lan_ipinfo", "get_online_hostinfo", "get_online_hosts", "get_pppoe_info", "get_wan_info",
    "open_log") },
  { "c.mnf", keys = fns("chain_delete", "chain_flush", "chain_new", "get_api_call_stats", "get_profile", "ipset_add",
    "ipset_add_list", "ipset_check", "ipset_create", "ipset_del", "ipset_del_list", "ipset_destroy",
    "ipset_destroy_by_prefix", "ipset_flush", "ipset_list", "ipset_test", "reset_api_call_stats", "rule_append",
    "rule_delete", "rule_insert", "rule_list", "target_test") },
  { "c.arch", keys = fns("init") },
  { "c.socket", keys = fns("checksum", "raw_iudp_send", "raw_pip_send") },
}

-- The failures of one module, appended to out.
local function check_module(m, out)
  local name = m[1]
  local function fail(what) out[#out + 1] = name .. ": " .. what end
  local t = package.loaded[name]
  if type(t) ~= "table" then return fail("package.loaded holds a " .. type(t)) end
  if rawget(_G, name) ~= nil then fail("is a global") end
  if package.preload[name] ~= nil then fail("is in package.preload") end
  local ok, got = pcall(require, name)
  if not ok or got ~= t then fail("require gives " .. tostring(got)) end
  for k, want in pairs(m.keys) do
    if type(t[k]) ~= want then fail(k .. " is a " .. type(t[k]) .. ", not a " .. want) end
  end
  if not m.lib then
    for k in pairs(t) do
      if m.keys[k] == nil then fail("has " .. tostring(k) .. " besides its table's keys") end
    end
  end
end

-- The engine's standard libraries: loaded and globals, no row of their own.
local STANDARD = { "_G", "package", "coroutine", "table", "io", "os", "string", "math", "utf8", "debug", "lfs",
  "bit32" }

-- The failures of the other direction: what the state holds that the table does not name.
local function check_unlisted(out)
  local named = {}
  for _, m in ipairs(MODULES) do named[m[1]] = true end
  for _, name in ipairs(STANDARD) do
    named[name] = true
    if package.loaded[name] == nil or rawget(_G, name) ~= package.loaded[name] then
      out[#out + 1] = name .. ": not a standard library loaded as a global"
    end
  end
  for name in pairs(package.loaded) do
    if not named[name] then out[#out + 1] = tostring(name) .. ": loaded, with no row" end
  end
  for name in pairs(package.preload) do
    if not named[name] then out[#out + 1] = tostring(name) .. ": in package.preload, with no row" end
  end
end

local R = { modules = MODULES }

-- The failures in this state, one text each; empty when every module is as its row says.
function R.check()
  local out = {}
  for _, m in ipairs(MODULES) do check_module(m, out) end
  check_unlisted(out)
  -- Dotted names make no global tables either.
  if rawget(_G, "c") ~= nil then out[#out + 1] = "a global c exists" end
  return out
end

return R
