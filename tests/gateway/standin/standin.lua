-- The gateway library's tests from Lua: the stand-in's settings, its ledger and the rules by which it fills
-- records (those of standin_records.h), and the log lines of traced gateway calls.
local S = require("c.sys")
local M = {}

-- Settings of the stand-in for the rest of the case (keys without the SELVIX_STANDIN_ prefix); it reads
-- them at each call.
function M.settings(settings)
  local f = assert(io.open(rootpath .. "/standin.env", "w"))
  for k, v in pairs(settings) do f:write("SELVIX_STANDIN_", k, "=", tostring(v), "\n") end
  f:close()
end

-- The ledger's lines so far.
function M.ledger()
  local t = {}
  local f = io.open(rootpath .. "/ledger.txt")
  if not f then return t end
  for l in f:lines() do t[#t + 1] = l end
  f:close()
  return t
end

-- Every list handed out by pointer ("get <api> <pointer> <count>") went back once with the count it came
-- with, and nothing else was given back; also true when gets lists were handed out in all.
function M.lists_back_once(gets)
  local open, n = {}, 0
  for _, l in ipairs(M.ledger()) do
    local what, api, ptr, num = l:match("^(%a+) (api_%w+) (0x%x+) (%-?%d+)$")
    local key = ptr and (ptr .. " " .. num)
    if what == "get" then
      n = n + 1
      open[key] = (open[key] or 0) + 1
    elseif what == "release" then
      if (open[key] or 0) ~= 1 then return false, "released without a get: " .. l end
      open[key] = 0
    end
  end
  for k, c in pairs(open) do
    if c ~= 0 then return false, "not released once: " .. k end
  end
  if n ~= gets then return false, n .. " lists handed out, not " .. gets end
  return true
end

-- Text of member k of element e: odd members end with a NUL, even ones fill their whole width.
function M.text(key, k, e, width)
  local unit = key .. "." .. e .. "|"
  return unit:rep(width // #unit + 1):sub(1, k % 2 == 1 and width - 1 or width)
end

-- 12 hexadecimal digits in mixed case, distinct per member k and element e.
function M.mac(k, e) return string.format("a%01xB%01x%02x%02xcD0e", e & 0xf, k & 0xf, k, e) end

-- A MAC text as c.capi shows it: upper case, colons between the pairs.
function M.colon(mac) return (mac:upper():gsub("(%x%x)", "%1:"):gsub(":$", "")) end

-- Runs fn with the engine's log at info written to a file of its own (the case reads it instead of the
-- runner); returns the log text, then fn's results packed.
function M.logged(fn)
  local path = rootpath .. "/gateway-log.txt"
  os.remove(path)
  S.set_log("info", path)
  local r = table.pack(pcall(fn))
  S.set_log("info")
  local f = io.open(path)
  local text = f and f:read("a") or ""
  if f then f:close() end
  if not r[1] then error(r[2], 0) end
  return text, table.pack(table.unpack(r, 2, r.n))
end

-- A log line without its time stamp.
function M.line(level, func, msg) return "][" .. level .. "][" .. func .. "]: " .. msg .. "\n" end

-- True when the log has the traced call's start line, and after it its end line with ret.
function M.bracketed(log, func, api, ret)
  local s = log:find(M.line("warn", func, "start Interface: " .. api), 1, true)
  local e = s and log:find(M.line("warn", func, "  end Interface: " .. api .. ", ret: " .. ret), s, true)
  if e then return true end
  return false, func .. ": no " .. (s and "end" or "start") .. " line for " .. api .. " (ret " .. ret .. ")"
end

-- True when the log holds the text.
function M.has(log, text)
  if log:find(text, 1, true) then return true end
  return false, "not logged: " .. text
end

-- True when the log holds no line at level error.
function M.no_errors(log)
  local l = log:match("[^\n]*%]%[error%]%[[^\n]*")
  if not l then return true end
  return false, "error line: " .. l
end

return M
