-- The memory in use by a unified-memory GPU, and GPU series tied to their
-- GPU: an index exactly for the GPU kinds, labelled with that index.
alter table metrics.series drop constraint series_kind_check;
alter table metrics.series add constraint series_kind_check check (kind in (
    'cpu_percent', 'memory_percent', 'memory_bytes', 'disk_percent', 'disk_bytes',
    'network_in_bps', 'network_out_bps', 'uptime_seconds', 'load_1', 'load_5', 'load_15',
    'gpu_percent', 'vram_percent', 'vram_bytes', 'gpu_temperature_c', 'gpu_power_w',
    'gpu_memory_bytes'));
alter table metrics.series add constraint series_gpu_kind_check check (
    (gpu_index is not null) = (kind in ('gpu_percent', 'vram_percent', 'vram_bytes',
                                        'gpu_temperature_c', 'gpu_power_w', 'gpu_memory_bytes')));
alter table metrics.series add constraint series_gpu_label_check
    check (gpu_index is null or label = gpu_index::text);
