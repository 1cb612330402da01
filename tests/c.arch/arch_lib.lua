-- Helpers of the c.arch cases.
local M = {}

function M.hex(s) return (s:gsub(".", function(c) return string.format("%02X", c:byte()) end)) end

function M.count(t)
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  return n
end

return M
