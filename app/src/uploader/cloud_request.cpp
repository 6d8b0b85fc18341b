#include "pacefold/uploader/cloud_request.hpp"

#include <fmt/format.h>

#include <support/text.hpp>

namespace pacefold {

using support::json::Value;

namespace {

constexpr std::size_t kLogBodyBytes = 800;

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

void apply_trpc_headers(HttpRequest& request, std::string_view token) {
  request.headers.emplace_back("authorization", fmt::format("Bearer {}", token));
  request.headers.emplace_back(std::string(kTrpcSourceHeader), std::string(kTrpcSource));
}

std::string take_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t taken = 0; i < text.size() && taken < n; ++taken) {
    ++i;
    while (i < text.size() && continuation(static_cast<unsigned char>(text[i]))) ++i;
  }
  return std::string(text.substr(0, i));
}

std::string token_preview(std::string_view token) {
  return fmt::format("{}...({} chars)", take_chars(token, 8), token.size());
}

std::string truncate_for_log(std::string_view body) {
  std::string_view t = support::text::trim(body);
  if (t.size() <= kLogBodyBytes) return std::string(t);
  std::size_t cut = kLogBodyBytes;
  while (cut > 0 && continuation(static_cast<unsigned char>(t[cut]))) --cut;
  return fmt::format("{}...", t.substr(0, cut));
}

std::string redact_token(std::string_view text, std::string_view token) {
  // A preview shows a token of up to eight characters whole; nothing to hide then.
  if (token.size() <= 8) return std::string(text);
  std::string out;
  const std::string preview = token_preview(token);
  std::size_t from = 0;
  for (std::size_t at = text.find(token); at != std::string_view::npos;
       at = text.find(token, from)) {
    out.append(text.substr(from, at - from));
    out.append(preview);
    from = at + token.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string log_body(std::string_view body, std::string_view token) {
  return truncate_for_log(redact_token(body, token));
}

std::string debug_option(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", support::text::debug_quoted(*value)) : "None";
}

void insert_trimmed_string(Value& object, std::string_view key,
                           const std::optional<std::string>& value) {
  if (!value) return;
  std::string_view t = support::text::trim(*value);
  if (t.empty()) return;
  object.set(std::string(key), Value(t));
}

std::string_view cloud_sim_code(activity_store::Simulator sim) {
  using S = activity_store::Simulator;
  switch (sim) {
    case S::IRacing:
      return "iracing";
    case S::AssettoCorsaCompetizione:
      return "acc";
    case S::AssettoCorsa:
      return "ac";
    case S::AssettoCorsaEvo:
      return "acevo";
    case S::RFactor2:
      return "rf2";
    case S::Automobilista2:
      return "ams2";
    case S::ForzaHorizon6:
      return "fh6";
    default:
      return "lmu";
  }
}

std::string_view cloud_session_type(std::string_view session_type) {
  for (std::string_view known : {"race", "test", "hotlap", "qualify", "practice", "time_trial"}) {
    if (session_type == known) return known;
  }
  return "practice";
}

std::string trpc_url(std::string_view api_base, std::string_view procedure) {
  return fmt::format("{}/api/trpc/{}", api_base, procedure);
}

std::string trpc_envelope(const Value& input) {
  Value envelope = Value::object();
  envelope.set("json", input);
  return support::json::to_json(envelope);
}

HttpRequest trpc_mutation(std::string_view api_base, std::string_view procedure,
                          std::string_view token, const Value& input) {
  HttpRequest request;
  request.method = HttpRequest::Method::Post;
  request.url = trpc_url(api_base, procedure);
  apply_trpc_headers(request, token);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = trpc_envelope(input);
  return request;
}

std::string trpc_query_url(std::string_view api_base, std::string_view procedure,
                           const Value& input) {
  return fmt::format("{}?input={}", trpc_url(api_base, procedure),
                     form_urlencode(trpc_envelope(input)));
}

CloudResult<HttpResponse> send_cloud_request(const HttpClient& client, const HttpRequest& request,
                                             std::string_view token) {
  auto reply = client.send(request);
  if (!reply) {
    return std::unexpected(
        CloudError{fmt::format("HTTP error: {}", redact_token(reply.error(), token)), {}});
  }
  return std::move(*reply);
}

std::string failed_reply_body(const HttpResponse& response) {
  return response.body_error ? std::string() : response.body;
}

CloudError status_error(std::string_view prefix, const HttpResponse& response,
                        std::string_view token) {
  return CloudError{fmt::format("{}{}: {}", prefix, status_text(response.status),
                                redact_token(failed_reply_body(response), token)),
                    response.status};
}

CloudResult<Value> reply_json(const HttpResponse& response) {
  if (response.body_error) {
    return std::unexpected(CloudError{
        fmt::format("JSON parse error: error decoding response body: {}", *response.body_error),
        response.status});
  }
  auto parsed = support::json::parse(response.body);
  if (!parsed) {
    return std::unexpected(CloudError{
        fmt::format("JSON parse error: error decoding response body: {}", parsed.error().text()),
        response.status});
  }
  return std::move(*parsed);
}

}  // namespace pacefold
