-- The same 240 values of one device at new instants as one bare insert into
-- the samples: no lock, no partition call, no series, no aggregates.
-- Run by bench/run-hub-http:
-- pgbench -n -M simple -c 4 -j 4 -T 20 -f copy.sql -D base=SECONDS -D k=0 -D clients=4
\set devices 1000
\set n :k * :clients + :client_id
\set k :k + 1
\set d :n % :devices + 1
\set round :n / :devices
INSERT INTO metrics.samples (series_id, at, value) SELECT s.id, v.at, v.value FROM (SELECT n.kind, n.label, ('epoch'::timestamptz + make_interval(secs => :base::int8 + :round::int8 * 60)) + k * interval '10 seconds' AS at, random() * 100 AS value, NULL::float8 AS max FROM unnest('{cpu_percent,memory_percent,memory_bytes,uptime_seconds,load_1,load_5,load_15,disk_percent,disk_bytes,disk_percent,disk_bytes,disk_percent,disk_bytes,disk_percent,disk_bytes,disk_percent,disk_bytes,disk_percent,disk_bytes,disk_percent,disk_bytes,disk_percent,disk_bytes,network_in_bps,network_out_bps,network_in_bps,network_out_bps,network_in_bps,network_out_bps,network_in_bps,network_out_bps,network_in_bps,network_out_bps,network_in_bps,network_out_bps,network_in_bps,network_out_bps,disk_read_bps,disk_write_bps,disk_busy_percent}'::text[], '{"","","","","","","","/","/","/boot","/boot","/home","/home","/var","/var","/srv","/srv","/tmp","/tmp","/opt","/opt","/data","/data","eth0","eth0","eth1","eth1","eth2","eth2","wlan0","wlan0","tailscale0","tailscale0","docker0","docker0","br0","br0","nvme0n1","nvme0n1","nvme0n1"}'::text[]) AS n(kind, label) CROSS JOIN generate_series(0, 5) AS k) AS v JOIN metrics.series s ON s.device_id = ('00000000-0000-4000-8000-' || lpad(:d::text, 12, '0'))::uuid AND s.kind = v.kind AND s.label = v.label;
