-- The Lua side of the module case runner. A case file loads it, declares its cases and calls T.run();
-- the engine's unit-test role then runs "list" (print every case's name) or "run <name>" (one case).
-- What a case must log is printed before it runs, its outcome after, so the C++ side can read both
-- from the output together with the log lines the case wrote in between.
local T = {}
local cases, byname = {}, {}

local function show(v)
  if type(v) ~= "string" then return tostring(v) end
  if v:find("[^\32-\126]") then
    return "hex:" .. v:gsub(".", function(c) return string.format("%02x", c:byte()) end)
  end
  return string.format("%q", v)
end
T.show = show

-- A check is true, or false and a detail. Failed details are also kept in order, since a check that is
-- not the last argument of a call keeps only its first value.
local failures = {}

function T.is(got, want)
  if got == want then return true end
  local detail = "got " .. show(got) .. " want " .. show(want)
  failures[#failures + 1] = detail
  return false, detail
end

-- Every check given must be exactly true.
function T.all(...)
  local n = select("#", ...)
  if n == 0 then return false, "no check" end
  for i = 1, n do
    if select(i, ...) ~= true then
      return false, "check " .. i .. " failed" .. (failures[1] and (": " .. failures[1]) or "")
    end
  end
  return true
end

function T.none(...)
  local n = select("#", ...)
  if n == 0 then return true end
  failures[#failures + 1] = "returned " .. n .. " values"
  return false, failures[#failures]
end

-- A call's results as a list, with their number in n (nils included).
function T.pack(...) return { n = select("#", ...), ... } end

-- got (a packed result list) equals want, value by value; want.n when set, else #want, is the count.
function T.same(got, want)
  local checks = { T.is(got.n, want.n or #want) }
  for i = 1, math.max(got.n, #want) do checks[#checks + 1] = T.is(got[i], want[i]) end
  return T.all(table.unpack(checks))
end

-- fn(...) raises an error whose text contains text.
function T.raises(text, fn, ...)
  local ok, err = pcall(fn, ...)
  if ok then return false, "no error" end
  return T.is(tostring(err):find(text, 1, true) ~= nil, true)
end

-- Descriptors the process holds now.
function T.open_fds()
  local n = 0
  for _ in require("lfs").dir("/proc/self/fd") do n = n + 1 end
  return n
end

-- The process's id.
function T.my_pid()
  local f = io.open("/proc/self/stat")
  local pid = f:read("n")
  f:close()
  return pid
end

-- opts.log: a text or a list of texts that must each appear in the case's log lines, and that every
-- warn/error/fatal line of the case must contain one of; opts.anylog: log lines are not checked;
-- opts.out: texts that must appear anywhere in the case's output; opts.helper: a half that other cases
-- start ("run <name>" runs it), not listed, so never a test of its own.
function T.case(name, fn, opts)
  assert(not byname[name], "duplicate case " .. name)
  local c = { name = name, fn = fn, opts = opts or {} }
  cases[#cases + 1] = c
  byname[name] = c
end

local function list(v)
  if v == nil then return {} end
  if type(v) == "table" then return v end
  return { v }
end

local function run_one(name)
  local c = byname[name]
  if not c then
    print("\n@@result FAIL no such case")
    return
  end
  for _, t in ipairs(list(c.opts.log)) do print("@@log " .. t) end
  for _, t in ipairs(list(c.opts.out)) do print("@@out " .. t) end
  if c.opts.anylog then print("@@anylog") end
  failures = {}
  print("@@begin")
  io.stdout:flush()
  local ok, res, detail = xpcall(c.fn, debug.traceback)
  io.stdout:flush()
  if not ok then
    print("\n@@result FAIL error: " .. tostring(res):gsub("\n", " | "))
  elseif res ~= true then
    print("\n@@result FAIL " .. tostring(detail or res):gsub("\n", " | "))
  else
    print("\n@@result ok")
  end
  io.stdout:flush()
end

function T.run()
  lcmd_init = function() end
  lcmd_runmsg = function() end
  lcmd_unittest = function(...)
    local args = {}
    for _, a in ipairs({ ... }) do
      if a:sub(1, 1) ~= "-" then args[#args + 1] = a end
    end
    if args[1] == "list" then
      for _, c in ipairs(cases) do
        if not c.opts.helper then print("@@case " .. c.name) end
      end
    elseif args[1] == "run" then
      run_one(args[2])
    else
      print("\n@@result FAIL usage: list | run <name>")
    end
    io.stdout:flush()
  end
end

return T
