-- When the stale watch marked an agent that stopped sending; null while fresh.
alter table metrics.agents add column stale_at timestamptz;
