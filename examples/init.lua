-- Example script bundle for velnor-dpi-inner (Lua 5.3).
--
-- It defines every entry function the engine calls, answers the engine's own messages,
-- and serves the local command socket <tmp>/.__scli from lcmd_loop: one request frame
-- (4-byte length in host byte order, then the JSON text) and one reply frame per connection.
-- Replies are JSON: {"ret":0,"data":...} or {"ret":-1,"msg":"..."}.

local cjson = require "cjson"
local lfs = require "lfs"
local socket = require "socket.core"
local unix = require "socket.unix"

local SOCK_NAME = ".__scli"
local PRIVATE_DIR = ".__scli.d"  -- where older bundles staged the socket; removed when found
local MAX_REQUEST = 1024 * 1024  -- a longer request gets an error reply and is not read
local CLIENT_WAIT = 10           -- seconds a client may go without progress before it is dropped
local MAX_CLIENTS = 64           -- connections served side by side; the oldest makes room for a new one
local ACCEPTS_PER_ROUND = 8      -- new connections taken per round, so those already open are read first

local LEVELS = {fatal = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5}

local state = {
    tmp_dir = nil,
    data_dir = nil,
    config = nil,
    level = "error",
    log_file = nil,
    tag = "",
    ret_code = 0,
    heid = nil,
    conf = nil,
    started = os.time(),
}

local function log(level, fmt, ...)
    if (LEVELS[level] or 0) > (LEVELS[state.level] or 1) then
        return
    end
    local line = string.format("%s [%s]%s " .. fmt .. "\n", os.date("%Y-%m-%d %H:%M:%S"), level, state.tag, ...)
    local out = io.stdout
    if state.log_file then
        out = io.open(state.log_file, "a") or io.stdout
    end
    out:write(line)
    out:flush()
    if out ~= io.stdout then
        out:close()
    end
end

local function ok_reply(data)
    return {ret = 0, data = data}
end

local function err_reply(text)
    return {ret = -1, msg = text}
end

-- Actions by subtype. run(msg, direct) returns the reply table, or nil and an error text;
-- direct is true for messages the engine hands over by direct call (start-up, set_ret_code).
local actions = {sys = {}, arch = {}, __svr_oper = {}}

-- The engine's health probe sends this every minute: what a burst of requests left behind is collected
-- and the heap's free pages go back to the system, so the engine is back near what the scripts hold.
actions.sys.collect_memory = {
    help = "runs a full garbage collection, gives the freed heap memory back to the system (malloc_trim) "
        .. "and reports the Lua memory in use (KiB)",
    run = function()
        collectgarbage("collect")
        require("c.sys").malloc_trim()
        return ok_reply({memory_kb = collectgarbage("count")})
    end,
}

actions.sys.get_info = {
    help = "reports the bundle's paths, uptime, last exit code and log level",
    run = function()
        return ok_reply({
            version = _VERSION,
            rootpath = rootpath,
            tmp_dir = state.tmp_dir,
            data_dir = state.data_dir,
            config = state.config,
            uptime = os.time() - state.started,
            ret_code = state.ret_code,
            level = state.level,
        })
    end,
}

actions.sys.set_log = {
    help = "sets the bundle's log level (\"level\") and, optionally, its log file (\"file\")",
    run = function(msg)
        if type(msg.level) ~= "string" or not LEVELS[msg.level] then
            return nil, "unknown log level"
        end
        state.level = msg.level
        state.log_file = type(msg.file) == "string" and msg.file ~= "" and msg.file or nil
        state.tag = type(msg.tag) == "string" and (" " .. msg.tag) or state.tag
        return ok_reply({level = state.level})
    end,
}

actions.sys.get_conf_master_sync = {
    help = "hands a worker thread the master configuration, as a message its own state runs",
    run = function()
        return {subtype = "sys", action = "set_conf", conf = {level = state.level, log_file = state.log_file}}
    end,
}

actions.sys.set_conf = {
    help = "takes the master configuration (worker threads)",
    run = function(msg)
        if type(msg.conf) ~= "table" then
            return nil, "no conf"
        end
        state.conf = msg.conf
        return ok_reply()
    end,
}

actions.sys.load = {
    help = "runs the Lua text in \"string\"; only for the engine's start-up messages, never over the socket",
    run = function(msg, direct)
        if not direct then
            return nil, "load is refused over the socket"
        end
        if type(msg.string) ~= "string" then
            return nil, "no string"
        end
        local chunk, err = load(msg.string, "=load", "t")
        if not chunk then
            return nil, err
        end
        local ok, res = pcall(chunk)
        if not ok then
            return nil, tostring(res)
        end
        return ok_reply()
    end,
}

actions.arch.set_heid = {
    help = "records the device's heid",
    run = function(msg)
        state.heid = msg.heid
        return ok_reply()
    end,
}

actions.__svr_oper.set_ret_code = {
    help = "records the code of the engine's previous end",
    run = function(msg)
        state.ret_code = math.tointeger(msg.ret_code) or 0
        return ok_reply({ret_code = state.ret_code})
    end,
}

local function help(msg)
    local subtype, name = msg.subtype, msg.name
    if subtype == nil then
        local all = {}
        for st, list in pairs(actions) do
            local names = {}
            for n in pairs(list) do
                names[#names + 1] = n
            end
            table.sort(names)
            all[st] = names
        end
        return ok_reply(all)
    end
    local list = actions[subtype]
    if not list then
        return err_reply("no such subtype")
    end
    if name == nil then
        local brief = {}
        for n, a in pairs(list) do
            brief[n] = a.help
        end
        return ok_reply(brief)
    end
    local a = list[name]
    if not a then
        return err_reply("no such action")
    end
    return ok_reply({subtype = subtype, action = name, help = a.help})
end

-- One message to one reply text; the second result is the error text of a failed message.
local function handle(text, direct)
    local ok, msg = pcall(cjson.decode, text)
    if not ok or type(msg) ~= "table" then
        return cjson.encode(err_reply("request is not a JSON object")), "request is not a JSON object"
    end
    local action = msg.action
    if action == "help" then
        return cjson.encode(help(msg))
    end
    local list = actions[msg.subtype]
    local entry = list and list[action]
    if type(action) ~= "string" or not entry then
        local why = string.format("unknown action %s of subtype %s", tostring(action), tostring(msg.subtype))
        return cjson.encode(err_reply(why)), why
    end
    local called, reply, err = pcall(entry.run, msg, direct)
    if not called then
        err = tostring(reply)
        reply = nil
    end
    if not reply then
        return cjson.encode(err_reply(err or "failed")), err or "failed"
    end
    return cjson.encode(reply)
end

-- The owner's uid and the file-creation mask, from /proc/self/status.
local function my_ids()
    local f = io.open("/proc/self/status")
    if not f then
        return nil
    end
    local uid, umask
    for line in f:lines() do
        uid = uid or line:match("^Uid:%s*(%d+)")
        umask = umask or line:match("^Umask:%s*(%d+)")
    end
    f:close()
    return tonumber(uid), umask and tonumber(umask, 8)
end

local GROUP_OTHER_WRITE = 18  -- 0022: a Unix socket can be reached only by those who may write it

local function listening(path)
    local server = unix.stream()
    local ok, err = server:bind(path)
    if ok then
        ok, err = server:listen(32)
    end
    if not ok then
        server:close()
        os.remove(path)
        return nil, err
    end
    return server
end

-- A socket is born with the modes the file-creation mask leaves, and a Unix socket can be reached only by
-- those who may write it. The engine never runs with a mask that lets group or others write, so the
-- socket is bound in place and is the owner's alone from its first moment; it is checked all the same.
local function open_server()
    local dir = state.tmp_dir
    if not dir then
        return nil, "no tmp directory"
    end
    local path = dir .. "/" .. SOCK_NAME
    local uid, umask = my_ids()
    if not umask or umask & GROUP_OTHER_WRITE ~= GROUP_OTHER_WRITE then
        return nil, "the file-creation mask lets others write; not serving " .. path
    end

    os.remove(path)  -- a stale socket of an earlier run
    local private = dir .. "/" .. PRIVATE_DIR
    local left = lfs.symlinkattributes(private)
    if left and left.mode == "directory" and left.uid == uid then  -- staging left by an older bundle
        os.remove(private .. "/s")
        lfs.rmdir(private)
    end

    local server, err = listening(path)
    if not server then
        return nil, err
    end
    local s = lfs.symlinkattributes(path)
    if not s or s.uid ~= uid or s.permissions:sub(5, 5) ~= "-" or s.permissions:sub(8, 8) ~= "-" then
        server:close()
        os.remove(path)
        return nil, path .. " is not a socket of ours alone"
    end
    return server
end

-- Clients are served side by side: each open connection has a record of where its exchange stands
-- (reading the length word, reading the text, writing the reply), and one select waits on all of them.
-- A client that stays silent holds only its slot, never the loop, so the engine's health probe is answered
-- however many idle connections are open.
local clients, client_count, client_seq = {}, 0, 0

local function drop(conn)
    if clients[conn] then
        clients[conn] = nil
        client_count = client_count - 1
    end
    conn:close()
end

local function reply_with(conn, c, text)
    c.out, c.sent = string.pack("=s4", text), 0
end

-- A whole field has arrived: the length word, or the request text.
local function field_done(conn, c, data)
    if not c.len then
        c.len = string.unpack("=I4", data)
        if c.len > MAX_REQUEST then
            reply_with(conn, c, cjson.encode(err_reply("request too long")))
        elseif c.len == 0 then
            reply_with(conn, c, (handle("", false)))
        else
            c.need, c.got = c.len, 0
        end
        return
    end
    reply_with(conn, c, (handle(data, false)))
end

-- Nothing a client sends may end the loop: a step that fails costs that client its connection.
local function step(move, conn, c)
    local ok, err = pcall(move, conn, c)
    if not ok then
        log("error", "serving a request failed: %s", tostring(err))
        drop(conn)
    end
end

-- A client's wait starts again whenever it moves. Only a client that stays open needs the clock, so it is
-- read when a step ends with the client still there: one served whole at once never reads it.
local function write_some(conn, c, moved)
    local last, err, partial = conn:send(c.out, c.sent + 1)
    last = last or partial
    if last and last > c.sent then
        c.sent, moved = last, true
    end
    if c.sent == #c.out or (err and err ~= "timeout") then
        drop(conn)
    elseif moved then
        c.deadline = socket.gettime() + CLIENT_WAIT
    end
end

-- The pieces of a field that arrives in more than one, kept at about their size however small they are (a
-- one-byte string and its list slot take some 40 bytes): new pieces gather at the end of the list until
-- they make PIECE_BLOCK bytes, then are joined into one block in their place; the blocks are joined once,
-- when the field is whole. Each byte is copied twice, and the field costs about twice its size at the end.
local PIECE_BLOCK = 4096

local function new_pieces() return {from = 1, tail = 0} end

local function add_piece(parts, data)
    local n = #parts + 1
    parts[n], parts.tail = data, parts.tail + #data
    if parts.tail >= PIECE_BLOCK then
        local from = parts.from
        if n > from then
            parts[from] = table.concat(parts, "", from, n)
            for i = n, from + 1, -1 do
                parts[i] = nil
            end
        end
        parts.from, parts.tail = from + 1, 0
    end
end

-- Reads what has arrived, hands over a whole request and tries the reply at once: a client that sends
-- its request right after connecting (as CLI_client and the health probe do) is served without a wait.
-- A field that arrives in one piece (as a rule) is used as it is; pieces are joined as they come.
local function read_some(conn, c)
    local moved = not c.deadline  -- a new client: its wait starts now
    while not c.out do
        local data, err, partial = conn:receive(c.need - c.got)
        data = data or partial
        local whole
        if data and #data > 0 then
            moved = true
            if c.got == 0 and #data == c.need then
                whole = data
            else
                local parts = c.parts or new_pieces()
                add_piece(parts, data)
                c.parts, c.got = parts, c.got + #data
                if c.got == c.need then
                    whole, c.parts, c.got = #parts == 1 and parts[1] or table.concat(parts), false, 0
                end
            end
        end
        if whole then
            field_done(conn, c, whole)
        elseif err then
            if err ~= "timeout" then
                drop(conn)  -- closed before its request was whole
            elseif moved then
                c.deadline = socket.gettime() + CLIENT_WAIT
            end
            return
        end
    end
    write_some(conn, c, moved)
end

local function oldest_client()
    local oldest, seq
    for conn, c in pairs(clients) do
        if not seq or c.seq < seq then
            oldest, seq = conn, c.seq
        end
    end
    return oldest
end

-- The server's own timeout: 0 when select has found it readable, the round's wait when the accept itself
-- is the round's only wait.
local server_wait = 0

local function set_server_wait(server, t)
    if t ~= server_wait then
        server:settimeout(t)
        server_wait = t
    end
end

-- Takes one new connection, if one comes within the server's timeout, and serves what it has sent.
local function accept_one(server)
    local conn, err = server:accept()
    if not conn then
        if err ~= "timeout" then
            log("error", "accept failed: %s", tostring(err))
        end
        return false
    end
    if client_count >= MAX_CLIENTS then
        drop(oldest_client())
    end
    conn:settimeout(0)
    client_seq = client_seq + 1
    -- every field the exchange will use, so that the record is made once at its full size
    local c = {seq = client_seq, need = 4, got = 0, len = false, parts = false, out = false, sent = 0,
               deadline = false}
    clients[conn] = c
    client_count = client_count + 1
    step(read_some, conn, c)
    return true
end

-- The lists handed to select, kept from round to round; what a round does not fill is cleared.
local recvt, sendt = {}, {}

local function fill_end(list, n)
    n = n + 1
    while list[n] ~= nil do
        list[n] = nil
        n = n + 1
    end
end

-- One round: wait until a client can move or the nearest deadline, then move every one that can. With no
-- client open there is nothing to wait for but the server: its accept waits, and each connection it takes
-- is served at once like every new one (no select, no lists). A client that stays open ends the round, and
-- the next one is back at select, which waits on it and the server alike.
local function serve_round(server)
    if client_count == 0 then
        fill_end(recvt, 0)  -- no dropped client is held by the lists
        fill_end(sendt, 0)
        set_server_wait(server, CLIENT_WAIT)
        for _ = 1, ACCEPTS_PER_ROUND do
            if not accept_one(server) or client_count > 0 then
                return
            end
        end
        return
    end
    local nrecv, nsend, wait = 1, 0, CLIENT_WAIT
    recvt[1] = server
    local now = socket.gettime()
    for conn, c in pairs(clients) do
        if c.deadline <= now then
            drop(conn)
        else
            if c.out then
                nsend = nsend + 1
                sendt[nsend] = conn
            else
                nrecv = nrecv + 1
                recvt[nrecv] = conn
            end
            wait = math.min(wait, c.deadline - now)
        end
    end
    fill_end(recvt, nrecv)
    fill_end(sendt, nsend)
    local readable, writable = socket.select(recvt, sendt, wait)
    for _, conn in ipairs(writable) do
        local c = clients[conn]
        if c then
            step(write_some, conn, c)
        end
    end
    local incoming = false
    for _, conn in ipairs(readable) do
        local c = clients[conn]
        if c then
            step(read_some, conn, c)
        elseif conn == server then
            incoming = true
        end
    end
    if incoming then
        set_server_wait(server, 0)
        for _ = 1, ACCEPTS_PER_ROUND do
            if not accept_one(server) then
                break
            end
        end
    end
end

-- Entry functions of the bundle contract.

function lcmd_boot(tmp_dir, data_dir)
    state.tmp_dir = tmp_dir and tmp_dir:gsub("/+$", "") or nil
    state.data_dir = data_dir
end

function lcmd_init(config, ...)
    state.config = config
    for _, msg in ipairs({...}) do
        local _, err = handle(msg, true)
        if err then
            log("warn", "start-up message %s: %s", msg, err)
        end
    end
end

function lcmd_runmsg(msg)
    return handle(msg, true)
end

function lcmd_loop()
    local server, err = open_server()
    if not server then
        error("cannot serve " .. SOCK_NAME .. ": " .. tostring(err))
    end
    server:settimeout(0)
    log("info", "serving %s/%s", state.tmp_dir, SOCK_NAME)
    while true do
        local ok, rerr = pcall(serve_round, server)
        if not ok then
            log("error", "serving a round failed: %s", tostring(rerr))
            socket.sleep(0.1)
        end
    end
end

function lcmd_errhandle(err)
    return debug.traceback(tostring(err), 2)
end

-- ut role: checks of the message dispatch.
function lcmd_unittest(...)
    local failed = 0
    local function check(name, cond)
        print((cond and "ok " or "not ok ") .. name)
        if not cond then
            failed = failed + 1
        end
    end
    local r = cjson.decode(handle('{"subtype":"sys", "action":"collect_memory"}'))
    check("collect_memory", r.ret == 0 and type(r.data.memory_kb) == "number")
    r = cjson.decode(handle('{"action":"help"}'))
    check("help lists sys", r.ret == 0 and type(r.data.sys) == "table")
    r = cjson.decode(handle('{"action":"help", "subtype":"sys", "name":"get_info"}'))
    check("help of one action", r.ret == 0 and r.data.help ~= nil)
    local _, err = handle('{"subtype":"sys", "action":"nope"}')
    check("unknown action fails", err ~= nil)
    _, err = handle('{"subtype":"sys", "action":"load", "string":"return 1"}', false)
    check("load refused over the socket", err ~= nil)
    print(failed == 0 and "all passed" or (failed .. " failed"))
    io.stdout:flush()
end
