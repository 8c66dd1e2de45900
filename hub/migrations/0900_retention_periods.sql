-- How many days the hub keeps each kind of stored data, one row per subject.
-- The serving login reads the periods and changes them; rows are neither
-- added nor removed while the hub serves.
create schema retention;
grant usage on schema retention to pelko_runtime;

create table retention.periods (
    subject text primary key,
    days integer not null,
    constraint periods_subject_check
        check (subject in ('heartbeats', 'metrics', 'events', 'recordings', 'deliveries')),
    constraint periods_days_check check (
        case subject
            when 'heartbeats' then days between 1 and 400
            when 'metrics' then days between 1 and 400
            when 'events' then days between 30 and 365
            when 'recordings' then days between 1 and 365
            when 'deliveries' then days between 7 and 365
        end)
);

grant select, update on retention.periods to pelko_runtime;

insert into retention.periods (subject, days) values
    ('heartbeats', 30), ('metrics', 30), ('events', 90), ('recordings', 30), ('deliveries', 30);
