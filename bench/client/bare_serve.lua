-- The start-up baselines' script: loads the modules the example bundle serves with (socket.core,
-- socket.unix, cjson), binds and listens on the socket path it is given, answers one request and ends.
local cjson = require "cjson"
local socket = require "socket.core"
local unix = require "socket.unix"
local path = ...
assert(socket and path, "usage: bare_serve.lua SOCKET_PATH")
os.remove(path)
local server = unix.stream()
assert(server:bind(path))
assert(server:listen(32))
local conn = server:accept()
local hdr = conn:receive(4)
local msg = cjson.decode((conn:receive((string.unpack("=I4", hdr)))))
conn:send(string.pack("=s4", cjson.encode({ret = 0, data = msg})))
conn:close()
server:close()
os.remove(path)
