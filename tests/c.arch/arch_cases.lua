-- Cases for c.arch against the gateway library as installed; each run alone by the engine's unit-test role.
local T = dofile(rootpath .. "/cases.lua")
local G = dofile(rootpath .. "/standin.lua")
local H = dofile(rootpath .. "/arch_lib.lua")
local A = require("c.arch")
local case, is, all = T.case, T.is, T.all

case("identity_table", function()
  local log, out = G.logged(function()
    local t = A.init()
    return t, t and t.get_pppoe()
  end)
  local t, pppoe = out[1], out[2]
  if not t then return false, "init gave nothing:\n" .. log end
  return all(is(H.hex(t.mac), "0123456789AB"), is(#t.mac, 6), is(t.sn, "0123456789AB"), is(t.oui, "velnor"),
    is(t.plugin, "ostreld"), is(t.int_ver, "3.0.0.1"), is(t.src_ver, "856fa80"), is(math.type(t.pid), "integer"),
    is(t.pid, T.my_pid()), is(type(t.get_pppoe), "function"), is(pppoe, "075512345678"), is(H.count(t), 8),
    G.bracketed(log, "arch_get_mac", "api_getDeviceMAC", 0), G.bracketed(log, "larch_get_pppoe", "api_getPPPoEInfo", 0),
    G.no_errors(log))
end)

T.run()
