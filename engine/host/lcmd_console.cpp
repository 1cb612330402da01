/* The interactive console: Lua's stand-alone interpreter loop on the engine's main state.
 *
 * Lines are read with fgets from standard input (no line editing, no history); the prompt is written to
 * standard output and flushed. A line is first tried as "return <line>", so that expressions print their
 * values, then as a statement, taking continuation lines while the compiler says the text ended early.
 *
 * Each round (read, compile, run, print) is one protected call of its own, so that an error outside the
 * call of the typed chunk (a failing _PROMPT lookup, memory running out, too many results) is reported
 * like any other and the console goes on with a fresh line instead of taking the engine down. */
#include "lcmd_console.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>

#define LUA_MAXINPUT 2048
#define LUA_PROMPT ">"
#define LUA_PROMPT2 ">>"
#define EOFMARK "<eof>"
#define marklen (sizeof(EOFMARK) / sizeof(char) - 1)
#define LUA_MINSTACK 20
#define LCMD_CHUNKNAME "=stdin"

/* The state of the call in progress, for the interrupt handler. */
static lua_State *volatile globalL = nullptr;
/* Put in front of error lines; cleared while the console runs. */
static const char *progname = nullptr;

/* Round results of console_round: a line was handled, or the input has ended. */
#define ROUND_GO_ON 1
#define ROUND_EOF 0

static void l_message(const char *pname, const char *msg)
{
    if (pname)
        fprintf(stderr, "%s: ", pname);
    fprintf(stderr, "%s\n", msg ? msg : "(error object is not a string)");
    fflush(stderr);
}

/* Writes the error text at the top and pops it. */
static int report(lua_State *L, int status)
{
    if (status != LUA_OK) {
        l_message(progname, lua_tostring(L, -1));
        lua_pop(L, 1);
    }
    return status;
}

static void lstop(lua_State *L, lua_Debug *ar)
{
    static_cast<void>(ar);
    lua_sethook(L, nullptr, 0, 0);
    luaL_error(L, "interrupted!");
}

/* SIGINT while a line runs: stop it at the next instruction; a second SIGINT ends the process. */
static void laction(int i)
{
    signal(i, SIG_DFL);
    lua_sethook(globalL, lstop, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
}

static int msghandler(lua_State *L)
{
    const char *msg = lua_tostring(L, 1);
    if (msg == nullptr) {
        if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING)
            return 1; /* its own text, without a traceback */
        msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    }
    luaL_traceback(L, L, msg, 1);
    return 1;
}

static int docall(lua_State *L, int narg, int nres)
{
    int base = lua_gettop(L) - narg;
    lua_pushcfunction(L, msghandler);
    lua_insert(L, base);
    globalL = L;
    signal(SIGINT, laction);
    int status = lua_pcall(L, narg, nres, base);
    signal(SIGINT, SIG_DFL);
    lua_remove(L, base);
    return status;
}

static int prompt_lookup(lua_State *L)
{
    lua_getglobal(L, lua_toboolean(L, 1) ? "_PROMPT" : "_PROMPT2");
    return 1;
}

/* Pushes the prompt's value and returns its text. The lookup may run a script's metamethod: when that
 * fails, the error is reported and the default prompt is shown, so that a broken lookup cannot keep the
 * console from ever reading input again. */
static const char *get_prompt(lua_State *L, int firstline)
{
    lua_pushcfunction(L, prompt_lookup);
    lua_pushboolean(L, firstline);
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
        report(L, LUA_ERRRUN);
        lua_pushnil(L);
    }
    const char *p = lua_tostring(L, -1);
    return p ? p : (firstline ? LUA_PROMPT : LUA_PROMPT2);
}

/* Shows the prompt and pushes one line of input; 0 at the end of input. A longer line than the buffer
 * holds comes in pieces, each taken as a line of its own. */
static int pushline(lua_State *L, int firstline)
{
    char buffer[LUA_MAXINPUT];
    const char *prmt = get_prompt(L, firstline);
    fputs(prmt, stdout);
    fflush(stdout);
    lua_pop(L, 1); /* the prompt's value */
    if (fgets(buffer, sizeof buffer, stdin) == nullptr)
        return 0;
    size_t l = strlen(buffer);
    if (l > 0 && buffer[l - 1] == '\n')
        buffer[l - 1] = '\0';
    if (firstline && buffer[0] == '=') /* "=expr", as Lua 5.2 took it */
        lua_pushfstring(L, "return %s", buffer + 1);
    else
        lua_pushstring(L, buffer);
    return 1;
}

/* Tries the line at the top as "return <line>"; on success the chunk replaces the line. */
static int addreturn(lua_State *L)
{
    const char *line = lua_pushfstring(L, "return %s", lua_tostring(L, -1));
    int status = luaL_loadbuffer(L, line, strlen(line), LCMD_CHUNKNAME);
    if (status == LUA_OK) {
        lua_remove(L, -2); /* the "return" text */
        lua_remove(L, -2); /* the line */
    } else {
        lua_pop(L, 2); /* the message and the "return" text */
    }
    return status;
}

/* A syntax error that ends at "<eof>": the statement goes on in the next line. */
static int incomplete(lua_State *L, int status)
{
    if (status != LUA_ERRSYNTAX)
        return 0;
    size_t lmsg;
    const char *msg = lua_tolstring(L, -1, &lmsg);
    return lmsg >= marklen && strcmp(msg + lmsg - marklen, EOFMARK) == 0;
}

/* Compiles the text at the top, adding continuation lines while it is incomplete. Leaves the chunk or the
 * compiler's message in place of the text. When the input ends inside a statement, the message of the
 * incomplete text is what is reported. */
static int multiline(lua_State *L)
{
    for (;;) {
        size_t len;
        const char *text = lua_tolstring(L, -1, &len);
        int status = luaL_loadbuffer(L, text, len, LCMD_CHUNKNAME);
        if (!incomplete(L, status) || !pushline(L, 0)) {
            lua_remove(L, -2); /* the text */
            return status;
        }
        lua_remove(L, -2); /* the message: a continuation line has come */
        lua_pushliteral(L, "\n");
        lua_insert(L, -2);
        lua_concat(L, 3);
    }
}

/* Reads and compiles one statement; -1 at the end of input, else the compile status with the chunk or the
 * message at the top. */
static int loadline(lua_State *L)
{
    lua_settop(L, 0);
    if (!pushline(L, 1))
        return -1;
    int status = addreturn(L);
    if (status != LUA_OK)
        status = multiline(L);
    return status;
}

/* Prints the values on the stack with the global print. */
static void l_print(lua_State *L)
{
    int n = lua_gettop(L);
    if (n > 0) {
        luaL_checkstack(L, LUA_MINSTACK, "too many results to print");
        lua_getglobal(L, "print");
        lua_insert(L, 1);
        if (lua_pcall(L, n, 0, 0) != LUA_OK)
            l_message(progname, lua_pushfstring(L, "error calling 'print' (%s)", lua_tostring(L, -1)));
    }
}

/* One round, run as a protected call: read and compile a statement, run it, print its results. */
static int console_round(lua_State *L)
{
    int status = loadline(L);
    if (status == -1) {
        lua_pushinteger(L, ROUND_EOF);
        return 1;
    }
    if (status == LUA_OK)
        status = docall(L, 0, LUA_MULTRET);
    if (status == LUA_OK)
        l_print(L);
    else
        report(L, status);
    lua_settop(L, 0);
    lua_pushinteger(L, ROUND_GO_ON);
    return 1;
}

extern "C" void lcmd_iractive(lua_State *L)
{
    const char *oldprogname = progname;
    progname = nullptr;
    int top = lua_gettop(L);
    for (;;) {
        lua_pushcfunction(L, console_round);
        int status = lua_pcall(L, 0, 1, 0);
        /* An error outside the typed chunk's own call: interrupted input handling, memory, print setup. */
        signal(SIGINT, SIG_DFL);
        if (status != LUA_OK) {
            /* Outside any protected call now: compose the text without asking Lua for memory. */
            char text[64];
            const char *msg = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : text;
            if (msg == text)
                snprintf(text, sizeof text, "(error object is a %s value)", luaL_typename(L, -1));
            l_message(progname, msg);
            lua_settop(L, top);
            continue;
        }
        int go_on = static_cast<int>(lua_tointeger(L, -1));
        lua_settop(L, top);
        if (go_on != ROUND_GO_ON)
            break;
    }
    /* An interrupt that came as the last line ended must not stop the main loop later on. */
    if (lua_gethook(L) == lstop)
        lua_sethook(L, nullptr, 0, 0);
    lua_settop(L, top);
    fputs("\n", stdout);
    fflush(stdout);
    progname = oldprogname;
}
