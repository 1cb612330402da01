-- c.thread.run when no thread can be created: the test runs the engine with a stack limit no thread stack
-- can be mapped for, so the creation fails; nothing is left behind and the call still counts.
local T = dofile(rootpath .. "/cases.lua")
local case, is, all = T.case, T.is, T.all
local C = require("c.thread")

case("run_without_a_thread", function()
  local n0 = C.show_run_allcnt()
  local a, b = C.run("one"), C.run(7)
  return all(is(a, 0), is(b, 0), is(C.show_run_allcnt(), n0 + 2), is(#C.msgshow(), 0))
end, { log = "[error][lcmd_run_thread]: call pthread_create failed" })

T.run()
