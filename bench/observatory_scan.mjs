// One Observatory scan of a path, printed as JSON: {grade, score, failed}.
// The scanner's scan() takes only a host (it always scans "/"), so this is
// its grading over the retriever given a path and ports. Run it with
// NODE_EXTRA_CA_CERTS naming the run's certificate authority.
//   node observatory_scan.mjs <host> <httpsPort> <httpPort> <path>
import { retrieve } from '@mdn/mdn-http-observatory/src/retriever/retriever.js';
import { ALL_TESTS } from '@mdn/mdn-http-observatory/src/constants.js';
import { MINIMUM_SCORE_FOR_EXTRA_CREDIT } from '@mdn/mdn-http-observatory/src/grader/charts.js';
import { getGradeForScore, getScoreModifier } from '@mdn/mdn-http-observatory/src/grader/grader.js';

const [host, httpsPort, httpPort, path] = process.argv.slice(2);
const r = await retrieve(host, { httpsPort, httpPort, path });
if (!r.responses.auto) throw new Error(`no reply from https://${host}:${httpsPort}${path}`);
let withCredit = 100;
let uncurved = 100;
const failed = [];
for (const t of ALL_TESTS) {
  const res = t(r);
  if (!res.result) continue;
  const m = getScoreModifier(res.result);
  withCredit += m;
  if (m < 0) uncurved += m;
  if (!res.pass) failed.push(`${res.constructor.name}: ${res.result}`);
}
const { grade, score } = getGradeForScore(uncurved >= MINIMUM_SCORE_FOR_EXTRA_CREDIT ? withCredit : uncurved);
console.log(JSON.stringify({ grade, score, status: r.responses.auto.status, failed }));
