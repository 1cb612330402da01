-- The start-up baselines' script: loads the modules the example bundle serves with (socket.core,
-- socket.unix, cjson), then with the tests' serving fixture listens on the socket path it is given,
-- answers one request and ends.
local cjson = require "cjson"
local socket = require "socket.core"
local path = ...
assert(socket and path, "usage: bare_serve.lua SOCKET_PATH")
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local serve = dofile(here .. "../../tests/support/lua/serve.lua")
local server = serve.listen(path, 32)
serve.one(server, function(request) return cjson.encode({ ret = 0, data = cjson.decode(request) }) end)
server:close()
os.remove(path)
