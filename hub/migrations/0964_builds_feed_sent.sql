-- Set just before the publisher first writes a job's feed: from then on the
-- feed may name the job's files, so they are never deleted, and a later try
-- confirms the feed instead of writing it again.
alter table builds.jobs add column feed_sent_at timestamptz;
