-- Cases for c.capi against the stand-in gateway library: every member of every record under its key as the
-- right text, every list handed out given back exactly once, failures and empty lists. Each case runs
-- alone by the engine's unit-test role; the stand-in reads standin.env at each call.
local T = dofile(rootpath .. "/cases.lua")
local G = dofile(rootpath .. "/standin.lua")
local A = dofile(rootpath .. "/capi_lib.lua")
local R = dofile(rootpath .. "/standin_records.lua")
local case, is, all = T.case, T.is, T.all

-- A list of checks; ok keeps the first value of a check (a failed T.is also returns its detail).
local function checklist()
  local c = {}
  return c, function(v) c[#c + 1] = v end
end

-- Checks that t holds exactly the members of want ({key, text} pairs) as texts.
local function record_is(ok, t, want)
  ok(is(A.count(t), #want))
  for _, kv in ipairs(want) do ok(is(type(t) == "table" and t[kv[1]] or nil, kv[2])) end
end

local function ledger_text() return table.concat(G.ledger(), "\n") .. "\n" end

case("every_member_under_its_key_as_text", function()
  G.settings({ MODE = "full" })
  local log, out = G.logged(A.call_all)
  local r = out[1]
  local c, ok = checklist()
  record_is(ok, r.dev[1], R.devinfo[0])
  record_is(ok, r.ppp[1], R.pppoe[0])
  record_is(ok, r.kvr[1], R.kvr[0])
  ok(is(A.count(r.hostinfo[1]), 3))
  ok(is(A.count(r.wan[1]), 3))
  for i = 1, 3 do
    record_is(ok, r.hostinfo[1][i], R.lanhost[i - 1])
    record_is(ok, r.wan[1][i], R.wan[i - 1])
  end
  -- The member lists of the records are whole.
  ok(is(#R.devinfo[0], 31))
  ok(is(#R.lanhost[0], 36))
  ok(is(#R.wan[0], 42))
  ok(is(#R.sta[0], 21))

  -- The device summary: 13 plain members, szLANMac joined (the third entry empty), deviceNum, StaInfos.
  local macs = {}
  for i = 0, 3 do macs[#macs + 1] = i == 2 and "" or G.colon(G.mac(40 + i, 0)) end
  local inform = { table.unpack(R.inform[0]) }
  inform[#inform + 1] = { "szLANMac", table.concat(macs, ",") }
  inform[#inform + 1] = { "deviceNum", "3" }
  local info = r.inform[1]
  ok(is(A.count(info), 16))
  for _, kv in ipairs(inform) do ok(is(info[kv[1]], kv[2])) end
  ok(is(A.count(info.StaInfos), 3))
  for i = 1, 3 do record_is(ok, info.StaInfos[i], R.sta[i - 1]) end

  -- Hosts 0 and 2 share a MAC: two entries, the later host's values under the shared one.
  local shared, other = G.colon(G.mac(2, 0)), G.colon(G.mac(2, 1))
  local hosts = r.hosts[1]
  ok(is(A.count(hosts), 2))
  ok(is(A.count(hosts[shared]), 2))
  ok(is(hosts[shared].ip, "10.9.8.7"))
  ok(is(hosts[shared].hostname, "later-host"))
  ok(is(hosts[other].ip, G.text("IP", 5, 1, 17)))
  ok(is(hosts[other].hostname, G.text("DhcpName", 3, 1, 64)))

  -- Caller buffers that the library filled to the last byte are ended by the caller.
  ok(is(r.mac[1], "00:11:22:aa:BB:cc"))
  ok(is(r.br[1], ("x"):rep(32)))
  ok(is(r.lan[1].ip, ("1"):rep(31)))
  ok(is(r.lan[1].mask, ("2"):rep(31)))

  ok(G.lists_back_once(5))
  ok(is(ledger_text():find("open ostreld", 1, true) ~= nil, true))
  ok(G.no_errors(log))
  -- No member value reaches the log, the password least of all.
  ok(is(log:find("PPPoEPassword.", 1, true), nil))
  return all(table.unpack(c))
end)

-- Every query fails with 3 and every release with 5: no results, a line for each failure, and every list
-- that was handed out all the same goes back.
case("failures_logged_and_every_list_goes_back", function()
  G.settings({ MODE = "fail", RC = 3, RELEASE_RC = 5 })
  local log, out = G.logged(A.call_all)
  local r = out[1]
  local c, ok = checklist()
  for _, k in ipairs({ "mac", "dev", "ppp", "br", "lan", "kvr" }) do ok(is(r[k].n, 0)) end
  for _, k in ipairs({ "hosts", "hostinfo", "wan", "inform" }) do
    ok(is(r[k].n, 1))
    ok(is(r[k][1], nil))
  end
  local fixed = {
    { "get_device_mac", "api_getDeviceMAC", "api_getDeviceMAC failed, ret: 3" },
    { "get_dev_info", "api_getDevInfo", "api_getDevInfo failed, ret: 3" },
    { "get_pppoe_info", "api_getPPPoEInfo", "api_getPPPoEInfo failed, ret: 3" },
    { "get_lan_brifname", "api_getBridgeIfName", "api_getBridgeIfName failed, ret: 3" },
    { "get_lan_ipinfo", "api_getLANHostIP", "api_getLANHostIP failed, ret: 3" },
    { "get_kvr_info", "api_getKVRInfo", "api_getKVRInfo failed, ret: 3" },
    { "get_online_hosts", "api_getLANHostInfoByClass", "api_getLANHostInfoByClass(ONLINE) failed, ret: 3" },
    { "get_online_hosts", "api_getLANHostInfoByClass", "api_releaseLANHostInfoByClass(ONLINE, num 1) failed, ret: 5" },
    { "get_online_hostinfo", "api_getLANHostInfo", "api_getLANHostInfo failed, ret: 3" },
    { "get_online_hostinfo", "api_getLANHostInfo", "api_releaseLANHostInfo(num 1) failed, ret: 5" },
    { "get_wan_info", "api_getWANInfo", "api_getWANInfo failed, ret: 3" },
    { "get_wan_info", "api_getWANInfo", "api_releaseWANInfo(num 1) failed, ret: 5" },
    { "get_inform_data", "api_InformGetData", "api_InformGetData failed, ret: 3" },
    { "get_inform_data", "api_InformGetData", "api_InformReleaseData(num 7) failed, ret: 5" },
  }
  for _, f in ipairs(fixed) do
    ok(G.bracketed(log, f[1], f[2], 3))
    ok(G.has(log, G.line("error", f[1], f[3])))
  end
  ok(G.lists_back_once(5))
  return all(table.unpack(c))
end)

case("empty_lists_and_station_rules", function()
  G.settings({ MODE = "empty" })
  local log, out = G.logged(A.call_all)
  local r = out[1]
  local ledger = ledger_text()
  return all(is(A.count(r.hosts[1]), 0), is(A.count(r.hostinfo[1]), 0), is(A.count(r.wan[1]), 0),
    -- deviceNum 3 without a station array, then deviceNum 0 with one: no stations either time.
    is(r.inform[1].deviceNum, "3"), is(A.count(r.inform[1].StaInfos), 0), is(r.inform2[1].deviceNum, "0"),
    is(A.count(r.inform2[1].StaInfos), 0), is(r.inform[1].szLANMac, ",,,"),
    G.lists_back_once(5), is(ledger:find("release api_releaseWANInfo ", 1, true) ~= nil, true),
    is(ledger:find(" 0\n", 1, true) ~= nil, true), G.no_errors(log))
end)

T.run()
