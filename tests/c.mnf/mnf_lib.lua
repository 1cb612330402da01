-- Helpers of the c.mnf cases: the statistics a case counted, the log lines of traced gateway calls, and
-- for the stand-in library its settings file and its ledger (lists handed out and given back, blocks
-- received member by member).
-- The trace lines are written at warn and the results at info: the cases raise the level themselves.
require("c.sys").set_log("info")
local M = {}
local C = require("c.mnf")
M.C = C
-- The stand-in's rule of texts, its settings and its ledger (tests/gateway/standin/standin.lua).
local G = dofile(rootpath .. "/standin.lua")
M.text, M.standin, M.ledger = G.text, G.settings, G.ledger

-- Wrapper of each gateway call: the name its trace and failure lines carry.
M.W = {
  api_addIPSets = "__IPSet_Create_And_Add_Entry",
  api_deleteIPSetsEntry = "__IPSet_Del_Entry",
  api_checkIPSetEntry = "__IPSet_Check_Entry",
  api_clearIPSets = "__IPSet_Flush",
  api_deleteIPSets = "__IPSet_Destroy",
  api_releaseIPSetsAllConf = "__IPSet_Release_All_Conf",
  api_getIPSetsAllConf = "__IPSet_Get_All_Conf",
  api_releaseIPSetsAllInfo = "__IPSet_Release_All_Info",
  api_getIPSetsAllInfo = "__IPSet_Get_All_Info",
  api_addFirewallTrafficControl = "__TC_Add",
  api_deleteFirewallTrafficControl = "__TC_Delete",
  api_releaseFirewallTrafficControl = "__TC_Release_Conf",
  api_getFirewallTrafficControl = "__TC_Get_Conf",
  api_releaseTrafficControlAllProfileStatus = "__TC_Release_All_Profile_Status",
  api_getTrafficControlAllProfileStatus = "__TC_Get_All_Profile_Status",
  api_getTrafficControlProfile = "__TC_Get_Global_Profile",
}

-- The rows that counted anything in this process (each case runs in a fresh one), in row order:
-- "api ok/err" joined by ", ".
function M.counts()
  local out = {}
  for _, r in ipairs(C.get_api_call_stats()) do
    if r.okcnt ~= "0" or r.errcnt ~= "0" then out[#out + 1] = r.apiname .. " " .. r.okcnt .. "/" .. r.errcnt end
  end
  return table.concat(out, ", ")
end

function M.line(level, func, msg) return "][" .. level .. "][" .. func .. "]: " .. msg end
function M.info(func, msg) return M.line("info", func, msg) end
function M.err(func, msg) return M.line("error", func, msg) end

-- Log texts for opts.log: the arguments flattened; call{api, ret} stands for a traced call's two lines.
function M.logs(...)
  local out = {}
  local function add(v)
    if type(v) == "table" and v.api then
      local f = M.W[v.api]
      out[#out + 1] = M.line("warn", f, "start Interface: " .. v.api)
      out[#out + 1] = M.line("warn", f, "  end Interface: " .. v.api .. ", ret: " .. (v.ret or 0))
    elseif type(v) == "table" then
      for _, x in ipairs(v) do add(x) end
    else
      out[#out + 1] = v
    end
  end
  for i = 1, select("#", ...) do add((select(i, ...))) end
  return { log = out }
end
function M.call(api, ret) return { api = api, ret = ret } end
-- The failure line of a wrapper.
function M.failed(api, what, ret)
  return M.err(M.W[api], api .. (what and ("(" .. what .. ")") or "") .. " failed, ret: " .. ret)
end


-- A text as the ledger quotes it.
function M.q(s) return '"' .. s:gsub('[\\"]', "\\%0") .. '"' end


-- The member lines of the n-th block sent with api (default the first), joined by "\n", or nil.
function M.block(api, n)
  local k, out, inside = 0, nil, false
  for _, l in ipairs(M.ledger()) do
    if l == "call " .. api then
      k = k + 1
      inside = k == (n or 1)
      if inside then out = {} end
    elseif inside and l:sub(1, #api + 1) == api .. " " then
      out[#out + 1] = l:sub(#api + 2)
    else
      inside = false
    end
  end
  return out and table.concat(out, "\n")
end

-- The ledger without block members: list hand-outs and releases, "call <api>" and the texts passed to
-- the calls that take texts, in order, joined by "\n".
function M.events()
  local out = {}
  for _, l in ipairs(M.ledger()) do
    if l:match("^get ") or l:match("^release ") or l:match("^call ") or l:match("^api_%w+ name=") or
        l:match("^api_checkIPSetEntry ") then
      out[#out + 1] = l
    end
  end
  return table.concat(out, "\n")
end

-- Every list handed out was given back exactly once, and nothing else was given back.
function M.balanced()
  local open = {}
  for _, l in ipairs(M.ledger()) do
    local what, n = l:match("^(%a+) api_%w+ #(%S+) %d+$")
    if what == "release" and n == "unknown" then return false, "release of a list not handed out: " .. l end
    if what == "get" then open[n] = (open[n] or 0) + 1 end
    if what == "release" then open[n] = (open[n] or 0) - 1 end
  end
  for n, c in pairs(open) do
    if c ~= 0 then return false, "list #" .. n .. " given back " .. (1 - c) .. " times" end
  end
  return true
end

-- A table as sorted "path=value" lines, to compare whole results at once.
function M.flat(v, path, out)
  out = out or {}
  path = path or ""
  if type(v) ~= "table" then
    out[#out + 1] = path .. "=" .. (math.type(v) == "integer" and "int" or type(v)) .. ":" .. tostring(v)
    return out
  end
  for k, x in pairs(v) do M.flat(x, path .. "." .. tostring(k), out) end
  if path == "" then
    table.sort(out)
    return table.concat(out, "\n")
  end
  return out
end

return M
