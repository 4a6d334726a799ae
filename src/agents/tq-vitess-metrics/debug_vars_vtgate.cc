// What is read from a vtgate, the query router.
#include "agents/tq-vitess-metrics/debug_vars.h"

namespace tq::vitess {

Catalogue VtgateCatalogue() {
  Catalogue c;
  // A router restart shows as this running total going backwards.
  c.restartCheckMetric = "host.status.mysql_server_timings.total_count.tput";
  c.gauges = {
      {"BufferSize", "buffer_size"},
      {"ConnAccepted", "conn_accepted.tput"},
      {"ConnCount", "conn_count"},
      {"FilteredReplicationUnfriendlyStatementsCount", "filtered_replication_unfriendly_statements_count.tput"},
      {"GatewayStatsChanFullCount", "gateway_stats_chan_full_count.tput"},
      {"MaxFds", "max_fds"},
      {"MysqlServerConnAccepted", "mysql_server_conn_accepted.tput"},
      {"MysqlServerConnCount", "mysql_server_conn_count"},
      {"MysqlServerConnCountUnauthenticated", "mysql_server_conn_count_unauthenticated"},
      {"MysqlServerConnSlow", "mysql_server_conn_slow"},
      {"PartialSuccessScatterQueries", "partial_success_scatter_queries.tput"},
      {"QueryPlanCacheCapacity", "query_plan_cache_capacity"},
      {"QueryPlanCacheEvictions", "query_plan_cache_evictions.tput"},
      {"QueryPlanCacheLength", "query_plan_cache_length"},
      {"QueryPlanCacheSize", "query_plan_cache_size"},
      {"TopologyWatcherMaxRefreshLag", "topology_watcher_max_refresh_lag.time_us"},  // ns in, µs out
  };
  c.timings = {
      {"MysqlServerTimings", "mysql_server_timings."},
      {"TopologyConnOperations", "topology_conn_operations."},
      {"VtgateApi", "vtgate_api."},
      {"VttabletCall", "vttablet_call."},
  };
  c.categories = {
      {"BufferFailoverDurationSumMs", "buffer_failover.time_us*"},  // ms in, µs out
      {"BufferRequestsBuffered", "buffer_requests_buffered.tput"},
      {"BufferRequestsBufferedDryRun", "buffer_requests_buffered_dryrun.tput"},
      {"BufferRequestsDrained", "buffer_requests_drained.tput"},
      {"BufferRequestsEvicted", "buffer_requests_evicted.tput"},
      {"BufferRequestsSkipped", "buffer_requests_skipped.tput"},
      {"BufferStarts", "buffer_starts.tput"},
      {"BufferStops", "buffer_stops.tput"},
      {"BufferUtilizationDryRunSum", "buffer_utilization_dryrun_sum"},
      {"BufferUtilizationSum", "buffer_utilization_sum"},
      {"HealthcheckConnections", "healthcheck_connections.tput"},
      {"HealthcheckErrors", "healthcheck_errors.tput"},
      {"QueriesProcessed", "queries_processed.tput"},
      {"QueriesRouted", "queries_routed.tput"},
      {"TopologyWatcherErrors", "topology_watcher_errors.tput"},
      {"TopologyWatcherOperations", "topology_watcher_operations.tput"},
      {"VtGateWarnings", "vtgate_warnings.tput"},
      {"VtgateApiErrorCounts", "vtgate_api_error_counts.tput"},
      {"VtgateApiRowsReturned", "vtgate_api_rows_returned.tput"},
      {"VtgateVSchemaCounts", "vtgate_vschema_counts.tput"},
      {"VttabletCallErrorCount", "vttablet_call_error_count.tput"},
      {"ResilientSrvTopoServerCounts", "resilient_srv_topo_server_counts.tput"},
      {"TopologyConnErrors", "topology_conn_errors.tput"},
  };
  c.rates = {
      {"ErrorsByKeyspace", "errors_by_keyspace"},
      {"ErrorsByDbType", "errors_by_db_type"},
      {"ErrorsByCode", "errors_by_code"},
      {"ErrorsByOperation", "errors_by_operation"},
  };
  c.memory = MemstatsTable();
  return c;
}

}  // namespace tq::vitess
