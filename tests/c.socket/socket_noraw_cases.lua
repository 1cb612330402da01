-- c.socket without the raw-network privilege (run under setpriv without CAP_NET_RAW).
local T = dofile(rootpath .. "/cases.lua")
local case, is, all = T.case, T.is, T.all
local S = require("c.socket")

case("sends_without_privilege", function()
  return all(is(S.raw_iudp_send("x", "127.0.0.1", 9), false), is(S.raw_pip_send("x", "123456", 1), false))
end, { log = { "error][lsocket_raw_iudp_send]: create socket failed", "error][lsocket_raw_pip_send]: create socket failed" } })

T.run()
