-- Fetches the page the browser asked for and hands it back as it came:
-- a POST goes on with its fields, a GET with its query fields (if any).
local fields = loadstring(parse_table_string(params))() or {}
if request_type == "POST" then
	return submit_page("POST", path, fields)
end
if #fields == 0 then
	fields = nil
end
return submit_page("GET", path, fields)
