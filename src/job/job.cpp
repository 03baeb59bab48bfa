// The job frame and the general, agent and connection steps of the load.
#include "job/job.h"

#include "definitions/definitions.h"
#include "helper/app_dir.h"

namespace korvex {

Job::Job() {
  handle_exceptions_of_class_method([&] { logger = set_logger(); });
}

void Job::info(const std::string& text) {
  if (logger) logger->info(text);
}
void Job::warning(const std::string& text) {
  if (logger) logger->warning(text);
}
void Job::error(const std::string& text) {
  if (logger) logger->error(text);
}

Map& Job::job_params() {
  run.write_params(params);
  return params;
}

void Job::set_job_settings(const JobStartRequest& request) {
  handle_exceptions_of_class_method([&] {
    info("try to set job settings");
    // The row and its description are read once per start: by the starter
    // when it handed them on, else here.
    std::optional<Map> job =
        stored_job ? std::optional<Map>(stored_job->row) : state_store.get_job_by_id(required(request.params, "JobId"));
    set_general_job_settings(request, job);
    set_agent_settings();
    set_connection_settings(required(*job, "JobCredentialsId"));
    if (stored_job) {
      set_job_info_settings(stored_job->description);
    } else {
      set_job_info_settings(read_job_description(text_of(required(*job, "JobInfo"), "JobInfo")));
    }
    set_destination_settings();
    set_job_triggers(required(request.params, "JobId"));
    // Last, so that a load failing earlier leaves no Backup row behind.
    set_backup_settings();
    // The loaded job's map form: its settings and the opened record.
    job_params();
  });
}

void Job::set_general_job_settings(const JobStartRequest& request, const std::optional<Map>& job) {
  handle_exceptions_of_class_method([&] {
    info("try to set general job settings");
    const Map& start = request.params;
    Map is_console_mode = required(start, "IsConsoleMode");
    bool is_silent_mode = get_pin_interval() == PIN_INTERVAL;
    long long job_id = whole_number(required(start, "JobId"), Fraction::refuse);
    if (!job) throw Error("There is no a job with such JobId - " + value_text(required(start, "JobId")));
    Map job_name = required(*job, "JobName");
    Map message_id = required(start, "MessageId");
    Map job_credentials_id = required(*job, "JobCredentialsId");
    Map backup_type = required(start, "JobBackupType");

    settings.is_console_mode = std::move(is_console_mode);
    settings.is_silent_mode = is_silent_mode;
    settings.job_id = job_id;
    settings.job_name = std::move(job_name);
    settings.message_id = std::move(message_id);
    settings.job_credentials_id = std::move(job_credentials_id);
    settings.backup_type = std::move(backup_type);
    run.severity = Severity::Info;
    run.count_errors = 0;
    // The fresh run's keys stay where the map form has always had them.
    params["Severity"] = severity_code(run.severity);
    params["IsConsoleMode"] = settings.is_console_mode;
    params["IsSilentMode"] = settings.is_silent_mode;
    params["JobId"] = settings.job_id;
    params["JobName"] = settings.job_name;
    params["CountErrors"] = run.count_errors;
    params["MessageId"] = settings.message_id;
    params["JobCredentialsId"] = settings.job_credentials_id;
    params["BackupType"] = settings.backup_type;
  });
}

void Job::set_agent_settings() {
  handle_exceptions_of_class_method([&] {
    info("try to set agent settings");
    std::optional<Map> agent = state_store.get_current_agent();
    if (!agent) throw Error("There is no an agent: the computer is not registered");
    info("update agent params");
    Map user_full_name = required(*agent, "AccountName");
    Map client_name = required(*agent, "AgentName");
    std::string client_version = std::to_string(whole_number(required(*agent, "MajorVersion"))) + "." +
                                 std::to_string(whole_number(required(*agent, "MinorVersion"))) + "." +
                                 std::to_string(whole_number(required(*agent, "PatchVersion")));
    Map agent_key = required(*agent, "AgentKey");

    settings.user_full_name = std::move(user_full_name);
    settings.client_name = std::move(client_name);
    settings.client_version = client_version;
    settings.agent_key = std::move(agent_key);
    params["UserFullName"] = settings.user_full_name;
    params["ClientName"] = settings.client_name;
    params["ClientVersion"] = settings.client_version;
    params["AgentKey"] = settings.agent_key;
  });
}

void Job::set_connection_settings(const Map& job_credentials_id) {
  handle_exceptions_of_class_method([&] {
    info("try to set a connection settings");
    std::optional<Map> connection = state_store.get_connection_by_job_cred_id(job_credentials_id);
    if (!connection) {
      throw Error("There is no a connection with such JobCredentialsId - " + value_text(job_credentials_id));
    }
    info("add a connection settings to params");
    static constexpr const char* kKeys[] = {"ServerType", "ConnectionType", "Host",    "Port",    "User",       "Password",
                                            "UseSsh",     "SshHost",        "SshPort", "SshUser", "SshPassword"};
    Map values = Map::object();
    for (const char* key : kKeys) values[key] = required(*connection, key);
    // The engines name the job's BackupType in a dump, and MS SQL Server
    // chooses its statement by it.
    Map with_backup_type = values;
    with_backup_type["BackupType"] = settings.backup_type;
    settings.connection = read_db_connection(with_backup_type);
    for (auto it = values.begin(); it != values.end(); ++it) params[it.key()] = std::move(it.value());
  });
}

}  // namespace korvex
