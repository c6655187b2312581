#include "TarnwickServer/Responses.h"

#include <utility>

namespace TarnwickServer {

namespace {

KoL::HttpLowlevel::Headers toHeaders(const KoL::HeaderPairs& pairs) {
    KoL::HttpLowlevel::Headers headers;
    headers.reserve(pairs.size() + 2);
    // The caller's names go out exactly as given.
    for (const auto& [name, value] : pairs) headers.push_back({name, value});
    return headers;
}

Response pageResponse(KoL::HttpLowlevel::StatusCode code, std::string body, const KoL::HeaderPairs& extraHeaders) {
    Response response = makeResponse(code, extraHeaders, std::move(body));
    response.headers.push_back({"Content-Type", "text/html; charset=UTF-8"});
    response.headers.push_back({"Cache-Control", "no-cache"});
    return response;
}

}  // namespace

Response htmlResponse(std::string body, const KoL::Uri&, const KoL::HeaderPairs& extraHeaders) {
    return pageResponse({2, 0, 0}, std::move(body), extraHeaders);
}

Response redirectResponse(std::string body, const KoL::Uri&, const KoL::HeaderPairs& extraHeaders) {
    return pageResponse({3, 0, 2}, std::move(body), extraHeaders);
}

Response plainResponse(std::string body, const KoL::Uri&, const KoL::HeaderPairs& extraHeaders) {
    return makeResponse({2, 0, 0}, extraHeaders, std::move(body));
}

Response makeResponse(KoL::HttpLowlevel::StatusCode code, const KoL::HeaderPairs& headers, std::string body) {
    Response response;
    response.code = code;
    response.reason = "";
    response.headers = toHeaders(headers);
    response.body = std::move(body);
    return response;
}

}  // namespace TarnwickServer
