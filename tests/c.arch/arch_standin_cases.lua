-- Cases for c.arch against the stand-in gateway library; each run alone by the engine's unit-test role.
-- The stand-in reads standin.env at each call.
local T = dofile(rootpath .. "/cases.lua")
local G = dofile(rootpath .. "/standin.lua")
local H = dofile(rootpath .. "/arch_lib.lua")
local A = require("c.arch")
local capi = require("c.capi")
local case, is, all = T.case, T.is, T.all

-- The MAC text the library gives: c.capi shows it, c.arch reads 6 bytes from it or refuses it. { text,
-- get_device_mac's result, c.arch's mac in hex or nil when init must give nothing }.
local MACS = {
  { "00:11:22:aa:BB:cc", "00:11:22:aa:BB:cc", "001122AABBCC" },
  { "00-11-22-aa-bb-cc", "00-11-22-aa-bb-cc", "001122AABBCC" },
  { "001122aabbcc", "00:11:22:AA:BB:CC", "001122AABBCC" },
  { "00:11:22:aa:bb", "00:11:22:aa:bb", nil },
  { "0011zzaabbcc", "00:11:ZZ:AA:BB:CC", nil },
  { "0123456789abcdef012345", "0123456789abcdef0", "0123456789AB" },
  { "FILL", "bbbbbbbbbbbbbbbbb", "BBBBBBBBBBBB" },
}

case("mac_texts", function()
  local c = {}
  local function ok(v) c[#c + 1] = v end
  for _, m in ipairs(MACS) do
    G.settings({ MAC = m[1] })
    local log, out = G.logged(function() return capi.get_device_mac(), A.init() end)
    local t = out[2]
    ok(is(out[1], m[2]))
    ok(G.bracketed(log, "arch_get_mac", "api_getDeviceMAC", 0))
    if m[3] then
      ok(is(t and H.hex(t.mac), m[3]))
      ok(is(t and #t.mac, 6))
      ok(is(t and t.sn, m[3]))
    else
      ok(is(t, nil))
      ok(G.has(log, G.line("error", "arch_get_mac", "invalid DeviceMAC(" .. m[1] .. ") from api_getDeviceMAC")))
    end
  end
  return all(table.unpack(c))
end)

case("api_failures", function()
  G.settings({ FAIL = "api_getDeviceMAC", RC = 3 })
  local mac_log, mac = G.logged(A.init)
  G.settings({ FAIL = "api_getPPPoEInfo", RC = 4 })
  local ppp_log, ppp = G.logged(function()
    local t = A.init()
    return t, t and select("#", t.get_pppoe())
  end)
  return all(is(mac.n, 0), G.bracketed(mac_log, "arch_get_mac", "api_getDeviceMAC", 3),
    G.has(mac_log, G.line("error", "arch_get_mac", "failed to get sn from api_getDeviceMAC, ret: 3")),
    is(type(ppp[1]), "table"), is(ppp[2], 0), G.bracketed(ppp_log, "larch_get_pppoe", "api_getPPPoEInfo", 4),
    G.no_errors(ppp_log))
end)

-- The user name is read up to its member's width.
case("pppoe_user_name_width", function()
  local log, out = G.logged(function() return A.init().get_pppoe() end)
  return all(is(out[1], G.text("PPPoEUserName", 2, 0, 65)), G.no_errors(log))
end)

T.run()
