-- Sessions are no longer recorded, so recordings have no period to keep.
delete from retention.periods where subject = 'recordings';

alter table retention.periods
    drop constraint periods_subject_check,
    drop constraint periods_days_check,
    add constraint periods_subject_check
        check (subject in ('heartbeats', 'metrics', 'events', 'deliveries')),
    add constraint periods_days_check check (
        case subject
            when 'heartbeats' then days between 1 and 400
            when 'metrics' then days between 1 and 400
            when 'events' then days between 30 and 365
            when 'deliveries' then days between 7 and 365
        end);
