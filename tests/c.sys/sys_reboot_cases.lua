-- c.sys.reboot, run without the capability to reboot (the test wraps the engine so that CAP_SYS_BOOT is
-- gone from its bounding set): the kernel refuses, and the call reports false.
local T = dofile(rootpath .. "/cases.lua")
local case, is = T.case, T.is
local S = require("c.sys")

local function holds_sys_boot()
  for line in io.lines("/proc/self/status") do
    local eff = line:match("^CapEff:%s*(%x+)")
    if eff then return (tonumber(eff, 16) >> 22) & 1 == 1 end
  end
  return true
end

case("reboot_refused", function()
  if holds_sys_boot() then return false, "CAP_SYS_BOOT is still held: reboot is not called" end
  return is(S.reboot(), false)
end)

T.run()
