-- wrk script for bench/soak: a fixed rotation of mixed requests (the three IKivData
-- operations, WSDL, listing, service page, WS-Inspection, two kinds of fault), each
-- answer checked against what its kind must look like.
--   PREFIX  path prefix of the service ("/kivdata.KivData" through the relay, "" standalone)
--   NAME    the Name for GetUserData (default "sales")
-- done() prints one line: SOAK requests=... ok=... faults=... bad=... first_bad=...
local prefix = os.getenv("PREFIX") or ""
local name = os.getenv("NAME") or "sales"

local function envelope(body)
  return '<?xml version="1.0" encoding="utf-8"?>' ..
    '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">' ..
    '<SOAP-ENV:Body>' .. body .. '</SOAP-ENV:Body></SOAP-ENV:Envelope>'
end

local function soap(op, args)
  return wrk.format("POST", prefix .. "/soap/IKivData", {
    ["Content-Type"] = "text/xml; charset=utf-8",
    ["SOAPAction"] = '"urn:KivDataIntf-IKivData#' .. op .. '"',
  }, envelope('<NS1:' .. op .. ' xmlns:NS1="urn:KivDataIntf-IKivData">' .. args .. '</NS1:' .. op .. '>'))
end

local function get(path)
  return wrk.format("GET", prefix .. path)
end

-- One rotation; 2 of its 12 requests are faults. Built in init(), once wrk.host is known.
local function rotation()
  return {
    soap("MakeXMLStr", "<Node>Dept</Node><Value>a&lt;b &amp; c</Value>"),
    soap("GetUserData", "<Name>" .. name .. "</Name>"),
    soap("GetAllData", ""),
    get("/wsdl/IKivData"),
    soap("MakeXMLStr", "<Node>N</Node><Value>" .. string.rep("v", 200) .. "</Value>"),
    get("/wsdl"),
    soap("GetUserData", "<Name>nobody' OR '1'='1</Name>"),
    get("/"),
    soap("Nope", ""),  -- no such operation: fault
    get("/inspection.wsil"),
    wrk.format("POST", prefix .. "/soap/IKivData", {["Content-Type"] = "text/xml"}, "<not xml"),  -- fault
    soap("GetAllData", ""),
  }
end

local threads = {}
function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

function init(args)
  requests = rotation()
  next_index = (id * 5) % #requests + 1
  ok, faults, bad, first_bad = 0, 0, 0, ""
end

function request()
  local r = requests[next_index]
  next_index = next_index % #requests + 1
  return r
end

-- Every answer is either a success of one of the kinds above or a SOAP fault with 500.
function response(status, headers, body)
  if status == 200 and (body:find("Response>", 1, true) or body:find("<definitions", 1, true)
      or body:find("<html", 1, true) or body:find("<inspection", 1, true)) then
    ok = ok + 1
  elseif status == 500 and body:find("<faultstring>", 1, true) then
    faults = faults + 1
  else
    bad = bad + 1
    if first_bad == "" then first_bad = status .. ":" .. body:sub(1, 120):gsub("%s", " ") end
  end
end

function done(summary, latency, requests)
  local o, f, b, first = 0, 0, 0, ""
  for _, t in ipairs(threads) do
    o = o + t:get("ok")
    f = f + t:get("faults")
    b = b + t:get("bad")
    if first == "" then first = t:get("first_bad") end
  end
  local e = summary.errors
  io.write(string.format(
    "SOAK requests=%d ok=%d faults=%d bad=%d sockerr=%d reqps=%.0f p50_ms=%.2f p99_ms=%.2f max_ms=%.1f first_bad=%s\n",
    summary.requests, o, f, b, e.connect + e.read + e.write + e.timeout,
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, latency.max / 1000, first))
end
