-- Cases for c.mnf against the gateway library as installed (it accepts every change and hands out no list),
-- each run alone by the engine's unit-test role; mnf_lib.lua raises the log level to info.
local T = dofile(rootpath .. "/cases.lua")
local L = dofile(rootpath .. "/mnf_lib.lua")
local C = L.C
local case, is, all = T.case, T.is, T.all
local call, logs, info, err = L.call, L.logs, L.info, L.err

local SET = '{"setname":"web","settype":"hash:ip","direction":"dst"}'
local RULE = '{"rule_name":"r","table_name":"t","chain_name":"c","target":"DROP","ipsets":[{"setname":"web"}]}'

local ROWS = {
  "api_addIPSets", "api_deleteIPSetsEntry", "api_checkIPSetEntry", "api_clearIPSets", "api_deleteIPSets",
  "api_releaseIPSetsAllConf", "api_getIPSetsAllConf", "api_releaseIPSetsAllInfo", "api_getIPSetsAllInfo",
  "api_addFirewallTrafficControl", "api_deleteFirewallTrafficControl", "api_releaseFirewallTrafficControl",
  "api_getFirewallTrafficControl", "api_releaseTrafficControlAllProfileStatus",
  "api_getTrafficControlAllProfileStatus", "api_getTrafficControlProfile",
}

local function stats_rows_are(ok, errc)
  local s = C.get_api_call_stats()
  local checks = { is(#s, 16) }
  for i, name in ipairs(ROWS) do
    local r = s[i] or {}
    checks[#checks + 1] = is(r.apiname, name)
    checks[#checks + 1] = is(r.okcnt, ok)
    checks[#checks + 1] = is(r.errcnt, errc)
  end
  return all(table.unpack(checks))
end

-- Registration
-- Statistics
case("stats_fresh", function() return stats_rows_are("0", "0") end)

case("stats_reset", function()
  C.ipset_create(SET)
  C.ipset_list()
  C.get_profile()
  local before = L.counts()
  local reset = C.reset_api_call_stats("ignored", 1)
  return all(is(before, "api_addIPSets 1/0, api_getIPSetsAllInfo 1/0, api_getTrafficControlProfile 1/0"),
    is(reset, true), stats_rows_are("0", "0"))
end, { anylog = true })

-- Address sets: the library takes every change and lists nothing.
case("ipset_changes", function()
  return all(is(C.ipset_create(SET), true), is(C.ipset_add(SET, "10.0.0.1"), true),
    is(C.ipset_del(SET, "10.0.0.1"), true), is(C.ipset_add_list(SET, '["10.0.0.2","10.0.0.3"]'), true),
    is(C.ipset_del_list(SET, '["10.0.0.2"]'), true), is(C.ipset_flush("web"), true),
    is(C.ipset_destroy("web"), true),
    is(L.counts(), "api_addIPSets 3/0, api_deleteIPSetsEntry 2/0, api_clearIPSets 1/0, api_deleteIPSets 1/0"))
end, logs(call("api_addIPSets"), call("api_deleteIPSetsEntry"), call("api_clearIPSets"), call("api_deleteIPSets"),
  info("_ipset_create_add_del", "ipset create web(hash:ip, dst)"),
  info("_ipset_create_add_del", 'ipset add web(hash:ip, dst) 1 entries(["10.0.0.1"])'),
  info("_ipset_create_add_del", 'ipset del web(hash:ip, dst) 1 entries(["10.0.0.1"])'),
  info("_ipset_create_add_del", 'ipset add web(hash:ip, dst) 2 entries(["10.0.0.2","10.0.0.3"])'),
  info("_ipset_create_add_del", 'ipset del web(hash:ip, dst) 1 entries(["10.0.0.2"])'),
  info("_ipset_flush_destroy", "ipset flush web"), info("_ipset_flush_destroy", "ipset destroy web")))

-- No list from the library: check, list and destroy by prefix cannot answer; an absent entry is a success.
case("ipset_queries_without_list", function()
  return all(is(C.ipset_check("web"), false), is(C.ipset_list(), nil), is(C.ipset_list("web"), nil),
    is(C.ipset_destroy_by_prefix('["w"]'), false), is(C.ipset_test("web", "10.0.0.1"), false),
    is(L.counts(), "api_checkIPSetEntry 1/0, api_getIPSetsAllConf 2/0, api_getIPSetsAllInfo 2/0"))
end, logs(call("api_getIPSetsAllConf"), call("api_getIPSetsAllInfo"), call("api_checkIPSetEntry")))

-- Traffic-control rules: limits all 0, no rule list.
case("tc_against_library", function()
  local p = C.get_profile()
  return all(is(p.MaxRules, 0), is(p.MaxIpsetsPerRule, 0), is(p.MaxElementsPerIpset, 0),
    is(math.type(p.MaxRules), "integer"), is(C.rule_list(), nil), is(C.rule_list("t", "c"), nil),
    is(C.chain_flush("t", "c"), false), is(C.rule_append(RULE), true), is(C.rule_insert(RULE), true),
    is(C.rule_delete(RULE), true),
    is(L.counts(), "api_addFirewallTrafficControl 2/0, api_deleteFirewallTrafficControl 1/0, " ..
      "api_getTrafficControlAllProfileStatus 3/0, api_getTrafficControlProfile 3/0"))
end, logs(call("api_getTrafficControlProfile"), call("api_getTrafficControlAllProfileStatus"),
  call("api_addFirewallTrafficControl"), call("api_deleteFirewallTrafficControl"),
  info("chain_flush", "will delete TrafficControl rule with prefix t-c-"),
  info("_rule_handle", "TrafficControl add rule t-c-r, Target(DROP) SetNum(1) Sets(web)"),
  info("_rule_handle", "TrafficControl delete rule t-c-r")))

case("tc_no_op_functions", function()
  return all(is(C.chain_new(), true), is(C.chain_new("a", {}, 3), true), is(C.chain_delete("x"), true),
    is(C.target_test(nil, nil), true), is(L.counts(), ""))
end)

-- Wrong arguments: false (nil for the listing functions) before anything is parsed, logged or called.
case("wrong_arguments", function()
  local t = {}
  return all(is(C.ipset_check(), false), is(C.ipset_check("a", "b"), false), is(C.ipset_check({}), false),
    is(C.ipset_create(), false), is(C.ipset_create(SET, "x"), false), is(C.ipset_create(true), false),
    is(C.ipset_add(SET), false), is(C.ipset_add(SET, "e", "x"), false), is(C.ipset_add(SET, t), false),
    is(C.ipset_del(SET), false), is(C.ipset_del(nil, "e"), false),
    is(C.ipset_add_list(SET), false), is(C.ipset_del_list(SET, "[]", 1), false),
    is(C.ipset_flush(), false), is(C.ipset_flush("a", "b"), false), is(C.ipset_destroy(t), false),
    is(C.ipset_destroy_by_prefix(), false), is(C.ipset_destroy_by_prefix("[]", "[]"), false),
    is(C.ipset_test("a"), false), is(C.ipset_test("a", nil), false),
    is(C.chain_flush("t"), false), is(C.chain_flush("t", "c", "x"), false), is(C.chain_flush("t", t), false),
    is(C.rule_append(), false), is(C.rule_append(RULE, RULE), false), is(C.rule_insert(t), false),
    is(C.rule_delete(), false), is(L.counts(), ""))
end)

-- Optional filters that are not texts are no filter; numbers are texts.
case("list_filters", function()
  return all(is(C.ipset_list({}), nil), is(C.ipset_list(""), nil), is(C.rule_list(1), nil),
    is(C.rule_list(1, {}), nil), is(C.ipset_check(5), false),
    is(L.counts(), "api_getIPSetsAllConf 1/0, api_getIPSetsAllInfo 2/0, api_getTrafficControlAllProfileStatus 2/0, " ..
      "api_getTrafficControlProfile 2/0"))
end, logs(call("api_getIPSetsAllConf"), call("api_getIPSetsAllInfo"), call("api_getTrafficControlProfile"),
  call("api_getTrafficControlAllProfileStatus")))

-- JSON arguments: parse failures and missing members, named in the body that parses them.
case("ipset_bad_json", function()
  return all(is(C.ipset_create("{not json"), false), is(C.ipset_add('[{"setname":"a"}]', "e"), false),
    is(C.ipset_add('{"setname":5,"settype":"t","direction":"d"}', "e"), false),
    is(C.ipset_add_list(SET, "[oops"), false), is(C.ipset_destroy_by_prefix("{x"), false), is(L.counts(), ""))
end, logs(err("_ipset_create_add_del", "parse json({not json) failed"), err("_ipset_create_add_del", "lack of elements"),
  err("_ipset_create_add_del", "parse json([oops) failed"), err("ipset_destroy_by_prefix", "parse json({x) failed")))

case("ipset_member_names_any_case", function()
  return all(is(C.ipset_create('{"SetName":"a","SETTYPE":"hash:ip","Direction":"src"}'), true),
    is(L.counts(), "api_addIPSets 1/0"))
end, logs(call("api_addIPSets"), info("_ipset_create_add_del", "ipset create a(hash:ip, src)")))

case("rule_bad_json", function()
  return all(is(C.rule_append("nope"), false),
    is(C.rule_delete('{"rule_name":"r","table_name":"t","chain_name":"c"}'), false),
    is(C.rule_append('{"rule_name":"r","table_name":"t","chain_name":1,"target":"DROP"}'), false),
    is(L.counts(), ""))
end, logs(err("_rule_handle", "parse json(nope) failed"), err("_rule_handle", "lack of elements")))

-- A target other than exactly DROP or ACCEPT: false, no line, no call, for adds and deletes.
case("rule_target_exact", function()
  local r = '{"rule_name":"r","table_name":"t","chain_name":"c","target":"drop","ipsets":[{"setname":"a"}]}'
  return all(is(C.rule_append(r), false), is(C.rule_delete(r), false),
    is(C.rule_append((r:gsub('"drop"', '"ACCEPT "'))), false), is(L.counts(), ""))
end)

-- A '%' in a script's text is logged as it stands, never read as a format.
case("percent_in_names", function()
  local set = '{"setname":"a%s%n%d","settype":"t%x","direction":"%s"}'
  local rule = '{"rule_name":"%n%n","table_name":"t%s","chain_name":"c","target":"ACCEPT","ipsets":[{"setname":"%s"}]}'
  return all(is(C.ipset_create(set), true), is(C.ipset_flush("%s%s"), true), is(C.rule_append(rule), true),
    is(C.rule_delete(rule), true), is(C.chain_flush("%s", "%n"), false), is(C.ipset_create("%s{"), false))
end, logs(call("api_addIPSets"), call("api_clearIPSets"), call("api_addFirewallTrafficControl"),
  call("api_deleteFirewallTrafficControl"), call("api_getTrafficControlAllProfileStatus"),
  info("_ipset_create_add_del", "ipset create a%s%n%d(t%x, %s)"), info("_ipset_flush_destroy", "ipset flush %s%s"),
  info("_rule_handle", "TrafficControl add rule t%s-c-%n%n, Target(ACCEPT) SetNum(1) Sets(%s)"),
  info("_rule_handle", "TrafficControl delete rule t%s-c-%n%n"),
  info("chain_flush", "will delete TrafficControl rule with prefix %s-%n-"),
  err("_ipset_create_add_del", "parse json(%s{) failed")))

-- Rules without sets are a success without a call or a line.
case("rule_without_sets", function()
  local base = '{"rule_name":"r","table_name":"t","chain_name":"c","target":"DROP"'
  return all(is(C.rule_append(base .. "}"), true), is(C.rule_append(base .. ',"ipsets":[]}'), true),
    is(C.rule_insert(base .. ',"ipsets":"abc"}'), true), is(L.counts(), ""))
end)

T.run()
