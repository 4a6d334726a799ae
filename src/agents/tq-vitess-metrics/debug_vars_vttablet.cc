// What is read from a vttablet, the tablet server in front of one MySQL.
#include "agents/tq-vitess-metrics/debug_vars.h"

namespace tq::vitess {

Catalogue VttabletCatalogue() {
  Catalogue c;
  // Eight connection pools, eight variables each.
  static constexpr std::pair<const char*, const char*> kPools[] = {
      {"AppConnPool", "app_conn_pool"},        {"ConnPool", "conn_pool"},
      {"DbaConnPool", "dba_conn_pool"},        {"FoundRowsPool", "found_rows_pool"},
      {"MessagerPool", "messager_pool"},       {"StreamConnPool", "stream_conn_pool"},
      {"TransactionPool", "transaction_pool"}, {"TxReadPool", "txread_pool"},
  };
  static constexpr std::pair<const char*, const char*> kPoolVars[] = {
      {"Active", "_active"},       {"Available", "_available"},
      {"Capacity", "_capacity"},   {"IdleClosed", "_idle_closed.tput"},
      {"InUse", "_inuse"},         {"MaxCap", "_maxcap"},
      {"WaitCount", "_wait.tput"}, {"WaitTime", "_wait.time_us*"},  // ns in, µs out, a running total
  };
  for (const auto& [poolVar, poolName] : kPools) {
    for (const auto& [suffixVar, suffixName] : kPoolVars) {
      c.gauges.emplace_back(std::string(poolVar) + suffixVar, std::string(poolName) + suffixName);
    }
  }
  const Table rest = {
      {"ConnAccepted", "conn_accepted.tput"},
      {"ConnCount", "conn_count"},
      {"HeartbeatCumulativeLagNs", "heartbeat_lag.time_us*"},  // ns in, µs out
      {"HeartbeatReadErrors", "heartbeat_read_errors.tput"},
      {"HeartbeatReads", "heartbeat_reads.tput"},
      {"HeartbeatWriteErrors", "heartbeat_write_errors.tput"},
      {"HeartbeatWrites", "heartbeat_writes.tput"},
      {"MysqlServerConnAccepted", "mysql_server_conn_accepted.tput"},
      {"MysqlServerConnCount", "mysql_server_conn_count"},
      {"MysqlServerConnCountUnauthenticated", "mysql_server_conn_count_unauthenticated"},
      {"MysqlServerConnSlow", "mysql_server_conn_slow"},
      {"QueryCacheCapacity", "query_cache_capacity"},
      {"QueryCacheEvictions", "query_cache_evictions.tput"},
      {"QueryCacheLength", "query_cache_length"},
      {"QueryCacheSize", "query_cache_size"},
      {"QueryPoolWaiters", "query_pool_waiters"},
      {"TransactionPoolWaiters", "transaction_pool_waiters"},
      {"VReplicationSecondsBehindMasterMax", "vreplication_seconds_behind_master_max"},
      {"VReplicationStreamCount", "vreplication_stream_count"},
      {"VSchemaErrors", "vschema_errors.tput"},
      {"VSchemaUpdates", "vschema_updates.tput"},
  };
  c.gauges.insert(c.gauges.end(), rest.begin(), rest.end());
  c.timings = {
      {"ExternalReparents", "external_reparents."},
      {"MessageDelay", "message_delay."},
      {"Mysql", "mysql."},
      {"MysqlAllPrivs", "mysql_all_privs."},
      {"MysqlApp", "mysql_app."},
      {"MysqlDba", "mysql_dba."},
      {"MysqlServerTimings", "mysql_server_timings."},
      {"Queries", "queries."},
      {"TopologyConnOperations", "topology_conn_operations."},
      {"Transactions", "transactions."},
      {"Waits", "waits."},
  };
  c.categories = {
      {"Errors", "errors.tput"},
      {"InternalErrors", "internal_errors.tput"},
      {"Kills", "kills.tput"},
      {"TabletTypeCount", "tablet_type_count"},
      {"TopologyConnErrors", "topology_conn_errors.tput"},
      {"TopologyWatcherErrors", "topology_watcher_errors.tput"},
      {"TopologyWatcherOperations", "topology_watcher_operations.tput"},
      {"Warnings", "warnings.tput"},
  };
  c.memory = MemstatsTable();
  return c;
}

}  // namespace tq::vitess
