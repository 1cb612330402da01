-- Helpers of the c.capi cases: every call of the module once (get_inform_data twice), with its results.
local M = {}
local C = require("c.capi")

-- The calls in the order they are made: name, function.
M.CALLS = {
  { "mac", C.get_device_mac }, { "dev", C.get_dev_info }, { "ppp", C.get_pppoe_info }, { "br", C.get_lan_brifname },
  { "lan", C.get_lan_ipinfo }, { "hosts", C.get_online_hosts }, { "hostinfo", C.get_online_hostinfo },
  { "wan", C.get_wan_info }, { "inform", C.get_inform_data }, { "inform2", C.get_inform_data },
  { "kvr", C.get_kvr_info }, { "open", C.open_log }, { "close", C.close_log },
}

-- Each call's results, packed, by name.
function M.call_all()
  local r = {}
  for _, c in ipairs(M.CALLS) do r[c[1]] = table.pack(c[2]()) end
  return r
end

-- The number of keys of a table (nil for anything else).
function M.count(t)
  if type(t) ~= "table" then return nil end
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  return n
end

return M
