-- The engine's main state and a worker's state each run pb_survive.lua; the worker also reports how many
-- types it saw before loading any (its type database is its own). Outcomes go to rec.txt as "name|ok"
-- or "name|FAIL|detail", then the engine exits.
local cjson = require "cjson"
local C = require "c.thread"
local sleep = require("socket.core").sleep
local pb = require "pb"
local survive = dofile(rootpath .. "/pb_survive.lua")

local function record(name, problems)
  local f = io.open(rootpath .. "/rec.txt", "a")
  f:write(name, "|", #problems == 0 and "ok" or ("FAIL|" .. table.concat(problems, "; ")), "\n")
  f:close()
end

function lcmd_boot() end

function lcmd_init()
  record("main", survive(rootpath))
  -- started before the main loop runs, the worker runs its message without the master configuration
  local me = C.self()
  C.run(cjson.encode({ job = "survive", to = tostring(me) }))
  local got
  for _ = 1, 3000 do
    got = C.msgrecv(me)
    if got then break end
    sleep(0.01)
  end
  local r = got and cjson.decode(got) or { problems = { "no answer from the worker" }, seen = 0 }
  record("worker", r.problems or {})
  record("worker_database_own", r.seen == 0 and {} or { "the worker saw " .. r.seen .. " types before loading" })
end

function lcmd_runmsg(text)
  local msg = cjson.decode(text)
  if msg.job == "survive" then
    local seen = 0
    for _ in pb.types() do seen = seen + 1 end
    local problems = survive(rootpath)
    C.msgsend(math.tointeger(tonumber(msg.to)), cjson.encode({ problems = #problems > 0 and problems or nil, seen = seen }))
  end
  return cjson.encode({ ret = 0 })
end

function lcmd_loop()
  record("done", {})
  os.exit(0)
end
