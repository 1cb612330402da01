-- Cases for c.capi against the gateway library as installed, which answers every query with fixed values
-- and hands out no list; each run alone by the engine's unit-test role.
local T = dofile(rootpath .. "/cases.lua")
local G = dofile(rootpath .. "/standin.lua")
local A = dofile(rootpath .. "/capi_lib.lua")
local R = dofile(rootpath .. "/standin_records.lua")
local case, is, all = T.case, T.is, T.all

-- Traced calls: function, gateway call.
local TRACED = {
  { "get_device_mac", "api_getDeviceMAC" }, { "get_dev_info", "api_getDevInfo" },
  { "get_pppoe_info", "api_getPPPoEInfo" }, { "get_lan_brifname", "api_getBridgeIfName" },
  { "get_lan_ipinfo", "api_getLANHostIP" }, { "get_online_hosts", "api_getLANHostInfoByClass" },
  { "get_online_hostinfo", "api_getLANHostInfo" }, { "get_wan_info", "api_getWANInfo" },
  { "get_inform_data", "api_InformGetData" }, { "get_kvr_info", "api_getKVRInfo" },
}

case("fixed_answers", function()
  local log, out = G.logged(A.call_all)
  local r = out[1]
  local checks = {
    is(r.mac[1], "01:23:45:67:89:AB"), is(A.count(r.dev[1]), 31), is(A.count(r.ppp[1]), 5),
    is(r.ppp[1].PPPoEUserName, "075512345678"), is(r.ppp[1].IdleTime, "0"), is(r.br[1], "br0"),
    is(A.count(r.lan[1]), 2), is(r.lan[1].ip, "192.168.1.1"), is(r.lan[1].mask, "255.255.255.0"),
    is(r.hostinfo.n, 1), is(A.count(r.hostinfo[1]), 0), is(A.count(r.kvr[1]), 12), is(r.kvr[1].CPUArch, ""),
    is(r.open.n, 0), is(r.close.n, 0),
  }
  -- Every member of the device record is empty, or 0 for the numbers.
  for _, kv in ipairs(R.devinfo[0]) do
    local numeric = kv[2]:find("^%d+$") ~= nil
    checks[#checks + 1] = is(r.dev[1][kv[1]], numeric and "0" or "")
  end
  for _, k in ipairs({ "WANName", "PPPoEPassword", "DialMode" }) do checks[#checks + 1] = is(r.ppp[1][k], "") end
  for _, k in ipairs({ "hosts", "wan", "inform" }) do
    checks[#checks + 1] = is(r[k].n, 1)
    checks[#checks + 1] = is(r[k][1], nil)
  end
  for _, k in ipairs({ "ActiveMTD", "BackupMTD", "KvrmgLogLevel" }) do checks[#checks + 1] = is(r.kvr[1][k], "0") end
  -- Each query between its trace lines, get_inform_data twice; the log calls each say what they call.
  for _, t in ipairs(TRACED) do checks[#checks + 1] = G.bracketed(log, t[1], t[2], 0) end
  local _, starts = log:gsub("start Interface: ", "")
  checks[#checks + 1] = is(starts, 11)
  checks[#checks + 1] = G.has(log, G.line("warn", "open_log", "call api_sysLogOpen(ostreld)"))
  checks[#checks + 1] = G.has(log, G.line("warn", "close_log", "call api_sysLogClose()"))
  checks[#checks + 1] = G.no_errors(log)
  return all(table.unpack(checks))
end)

T.run()
