-- Runs the registration table's check in each kind of state the engine builds and writes what it found
-- to reg-<kind>.txt beside the bundle ("ok", or one failure a line): the unit-test state, the main state
-- (in lcmd_init), and a worker's state (the worker's message names the check).
local R = dofile(rootpath .. "/registration.lua")

local function record(kind)
  local failures = R.check()
  local f = io.open(rootpath .. "/reg-" .. kind .. ".txt", "w")
  f:write(#failures == 0 and "ok" or table.concat(failures, "\n"))
  f:close()
end

function lcmd_boot() end
function lcmd_unittest() record("ut") end
function lcmd_runmsg(msg)
  if msg:find('"check":"registration"', 1, true) then record("worker") end
end
function lcmd_init()
  record("main")
  require("c.thread").run('{"check":"registration"}')
  local sleep = require("socket.core").sleep
  for _ = 1, 1000 do
    local f = io.open(rootpath .. "/reg-worker.txt")
    if f then
      f:close()
      break
    end
    sleep(0.01)
  end
  os.exit(0)
end
