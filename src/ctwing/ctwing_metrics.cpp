#include "ctwing/ctwing_metrics.hpp"

namespace tarvex::ctwing {

namespace {

std::vector<std::string> Names(const auto& values) { return {values.begin(), values.end()}; }

}  // namespace

ModelMetrics ForModel(const std::string& model) {
  auto& r = metrics::Process();
  const metrics::Labels m{model};
  auto counter = [&](const char* name, const char* help) -> metrics::Counter& {
    return r.AddCounter(name, help, {"model"}).With(m);
  };
  auto gauge = [&](const char* name, const char* help) -> metrics::Gauge& {
    return r.AddGauge(name, help, {"model"}).With(m);
  };
  auto& refused = r.AddCounter("tarvex_values_refused_total",
                               "Point values refused, by reason (range, conversion).", {"model", "reason"});
  auto& scripts = r.AddCounter("tarvex_script_calls_total",
                               "Parse script calls by outcome (ok, error, deadline_exceeded, unavailable).",
                               {"model", "outcome"});
  ModelMetrics mm{
      r.AddFlow({"tarvex_reports_received_total", "Messages taken from the push service.",
                 "tarvex_reports_ended_total", "Messages whose handling ended, by outcome.",
                 "tarvex_reports_in_flight", "Messages taken and not yet ended (received - ended).", "outcome",
                 Names(kReportOutcomes)},
                {"model"})
          .With(m),
      counter("tarvex_reports_acknowledged_total", "Messages acknowledged to the push service."),
      counter("tarvex_reports_retried_total", "Retries of a transient failure (script service, publish)."),
      counter("tarvex_points_published_total", "Points published to MQTT or RabbitMQ."),
      counter("tarvex_point_publish_failures_total", "Points whose publish failed."),
      refused.With({model, "range"}),
      refused.With({model, "conversion"}),
      {},
      r.AddHistogram("tarvex_script_call_seconds", "Parse script call latency in seconds.", {"model"},
                     metrics::kLatencyBuckets)
          .With(m),
      gauge("tarvex_push_connected", "Connections to the message-push service that are up."),
      gauge("tarvex_push_subscriptions_active", "Subscriptions active at the message-push service."),
      counter("tarvex_push_reconnects_total", "Subscriptions to a topic made again after the push service interrupted them."),
      counter("tarvex_push_redeliveries_total", "Messages delivered again by the push service."),
  };
  for (std::size_t i = 0; i < kScriptOutcomes.size(); ++i) {
    mm.scriptCalls[i] = &scripts.With({model, kScriptOutcomes[i]});
  }
  CommandFlow(model);  // the model's command series show 0 from the start
  return mm;
}

metrics::Flow& CommandFlow(const std::string& model) {
  return metrics::Process()
      .AddFlow({"tarvex_commands_accepted_total", "Commands accepted and handed to a command task.",
                "tarvex_commands_ended_total", "Command tasks ended, by outcome (sent, script_failed, aep_failed).",
                "tarvex_commands_in_flight", "Command tasks running.", "outcome", Names(kCommandOutcomes)},
               {"model"})
      .With({model});
}

Error CountCommandRefused(Error answer) {
  const std::string& text = answer.message();
  static auto& refused = metrics::Process().AddCounter(
      "tarvex_commands_refused_total", "Commands refused, by the answer's text (up to its first ':').", {"reason"});
  refused.With({text.substr(0, text.find(':'))}).Inc();
  return answer;
}

metrics::Histogram& AepRequestSeconds() {
  static auto& h = metrics::Process()
                       .AddHistogram("tarvex_aep_request_seconds", "AEP create-command request latency in seconds.",
                                     {}, metrics::kLatencyBuckets)
                       .Only();
  return h;
}

}  // namespace tarvex::ctwing
