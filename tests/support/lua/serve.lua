-- The command socket served the plainest way a script can, for tests and benchmarks: listen on a path,
-- then for each connection read one frame (a 4-byte length in host order, then the request), send the
-- answer framed the same way and close. Loaded with dofile; the case runner copies it beside the bundle.
local unix = require "socket.unix"
local sleep = require("socket.core").sleep

local M = {}

-- A server listening on path; a stale socket file there is removed first.
function M.listen(path, backlog)
  os.remove(path)
  local server = unix.stream()
  assert(server:bind(path))
  assert(server:listen(backlog or 32))
  return server
end

-- Serves one connection, each of its waits at most timeout seconds (5 when nil): answer(request) gives
-- the reply. False when no connection came within the server's own timeout; else true and the request
-- (nil, and no reply, when the client sent no whole frame).
function M.one(server, answer, timeout)
  local conn = server:accept()
  if not conn then return false end
  conn:settimeout(timeout or 5)
  local hdr = conn:receive(4)
  local request = hdr and conn:receive((string.unpack("=I4", hdr)))
  if request then conn:send(string.pack("=s4", answer(request))) end
  conn:close()
  return true, request
end

-- Polls pred until it gives a true value, which it returns, or secs seconds have passed (nil), serving the
-- connections that come meanwhile with answer; with no server (a worker's state) it sleeps 5 ms between polls.
function M.wait(server, answer, pred, secs)
  local deadline = os.time() + secs
  repeat
    local v = pred()
    if v then return v end
    if server then
      while M.one(server, answer) do end
    else
      sleep(0.005)
    end
  until os.time() > deadline
  return nil
end

-- Serves one connection after another, for ever.
function M.forever(server, answer)
  while true do M.one(server, answer) end
end

return M
